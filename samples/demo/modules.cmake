# The demo title's six module files, made at build time from the C sources in modules/.
#
# Contract with the demo's CMakeLists.txt (which include()s this file):
# - target `demo_modules`: builds the NSO files rtld, main, sdk, subsdk0, subsdk1 and subsdk2
#   (no extension) into ${DEMO_EXEFS_DIR} (default: ${CMAKE_CURRENT_BINARY_DIR}/exefs, next to
#   the demo executable); point [fs] exefs there. Add `add_dependencies(<demo> demo_modules)`.
# - ${DEMO_MODULES_INCLUDE_DIR}/demo_module_symbols.h (generated; add the folder to the demo's
#   include path): kDemoModuleBases {module, guest base} and kDemoModuleSymbols {module,
#   function name, guest address} for every defined function of every module. Each
#   LiftedModule uses its base, and its lifted C++ functions are registered at those addresses.
# - DEMO_MODULE_NAMES: the six names in load order; DEMO_MODULE_BASES: their guest bases
#   (rtld 0x7100000000, then 1 MiB apart); DEMO_MODULE_SPAN: 0x100000, the text_end bound.
# - The rtld entry is the rtld module's base (a lifted function must sit there).
include(${PROJECT_SOURCE_DIR}/tools/aarch64_module.cmake)

set(DEMO_MODULE_NAMES rtld main sdk subsdk0 subsdk1 subsdk2)
set(DEMO_MODULE_BASES 0x7100000000 0x7100100000 0x7100200000 0x7100300000 0x7100400000 0x7100500000)
set(DEMO_MODULE_SPAN 0x100000)
if(NOT DEMO_EXEFS_DIR)
  set(DEMO_EXEFS_DIR ${CMAKE_CURRENT_BINARY_DIR}/exefs)
endif()
set(DEMO_MODULES_INCLUDE_DIR ${CMAKE_CURRENT_BINARY_DIR}/demo_modules_include)
file(MAKE_DIRECTORY ${DEMO_EXEFS_DIR} ${DEMO_MODULES_INCLUDE_DIR})

set(_demo_src ${CMAKE_CURRENT_LIST_DIR}/modules)
set(_demo_obj ${CMAKE_CURRENT_BINARY_DIR}/demo_modules_elf)
file(MAKE_DIRECTORY ${_demo_obj})
set(_demo_nsos)
set(_demo_pairs)
foreach(name ${DEMO_MODULE_NAMES})
  set(flags)
  set(cflags)
  if(name STREQUAL "rtld")
    set(flags --pack-dyn-relocs=relr)
  elseif(name STREQUAL "sdk")
    set(cflags -ftls-model=initial-exec)
  endif()
  qorn_aarch64_module(${_demo_obj}/${name}.so SOURCES ${_demo_src}/${name}.c
                      COMPILE_FLAGS ${cflags} LINK_FLAGS ${flags} NSO ${DEMO_EXEFS_DIR}/${name})
  list(APPEND _demo_nsos ${DEMO_EXEFS_DIR}/${name})
  list(APPEND _demo_pairs "${name}=${_demo_obj}/${name}.so")
endforeach()

set(_demo_header ${DEMO_MODULES_INCLUDE_DIR}/demo_module_symbols.h)
qorn_module_symbols_header(${_demo_header} MODULES ${_demo_pairs} BASES ${DEMO_MODULE_BASES})
add_custom_target(demo_modules DEPENDS ${_demo_nsos} ${_demo_header})
