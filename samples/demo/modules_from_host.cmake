# The Windows build's demo modules: the NSO files and the symbol header are made by the Linux
# build (nso_pack and the AArch64 objects are host tools); this copies them into the run folder.
set(_host_demo ${QORN_HOST_BUILD_DIR}/samples/demo)
set(DEMO_MODULE_NAMES rtld main sdk subsdk0 subsdk1 subsdk2)
set(DEMO_MODULES_INCLUDE_DIR ${_host_demo}/demo_modules_include)
set(_demo_copies)
foreach(name ${DEMO_MODULE_NAMES})
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/exefs/${name}
    COMMAND ${CMAKE_COMMAND} -E copy ${_host_demo}/exefs/${name} ${CMAKE_CURRENT_BINARY_DIR}/exefs/${name}
    DEPENDS ${_host_demo}/exefs/${name} VERBATIM)
  list(APPEND _demo_copies ${CMAKE_CURRENT_BINARY_DIR}/exefs/${name})
endforeach()
add_custom_target(demo_modules DEPENDS ${_demo_copies})
