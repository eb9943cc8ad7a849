# Module loader: NSO and ELF fixtures built at build time from small AArch64 C files with clang
# and ld.lld, checked against llvm-readelf. These reserve guest memory: no AddressSanitizer.
if(WIN32)
  # The Windows build reads the fixtures the Linux build made (nso_pack is a host tool).
  set(fx_out ${QORN_HOST_BUILD_DIR}/runtime/tests/guest/fixtures)
  add_custom_target(guest_loader_fixtures)
else()
include(${PROJECT_SOURCE_DIR}/tools/aarch64_module.cmake)
set(fx_src ${CMAKE_CURRENT_LIST_DIR}/fixtures)
set(fx_out ${CMAKE_CURRENT_BINARY_DIR}/fixtures)
file(MAKE_DIRECTORY ${fx_out})
qorn_aarch64_module(${fx_out}/plain.so SOURCES ${fx_src}/plain.c LINK_FLAGS --hash-style=sysv NSO ${fx_out}/plain.nso)
qorn_aarch64_module(${fx_out}/relr.so SOURCES ${fx_src}/plain.c
                    LINK_FLAGS --pack-dyn-relocs=relr --hash-style=gnu NSO ${fx_out}/relr.nso)
qorn_aarch64_module(${fx_out}/tls.so SOURCES ${fx_src}/tls.c COMPILE_FLAGS -ftls-model=initial-exec
                    NSO ${fx_out}/tls.nso)
qorn_aarch64_module(${fx_out}/weak.so SOURCES ${fx_src}/weak.c NSO ${fx_out}/weak.nso UNCOMPRESSED)
# The demo title's six modules, built here a second time for the loader's own test.
set(demo_src ${PROJECT_SOURCE_DIR}/samples/demo/modules)
set(demo_nsos)
foreach(name rtld main sdk subsdk0 subsdk1 subsdk2)
  set(cflags)
  set(lflags)
  if(name STREQUAL "rtld")
    set(lflags --pack-dyn-relocs=relr)
  elseif(name STREQUAL "sdk")
    set(cflags -ftls-model=initial-exec)
  endif()
  qorn_aarch64_module(${fx_out}/demo_${name}.so SOURCES ${demo_src}/${name}.c COMPILE_FLAGS ${cflags}
                      LINK_FLAGS ${lflags} NSO ${fx_out}/demo_${name}.nso)
  list(APPEND demo_nsos ${fx_out}/demo_${name}.nso)
endforeach()
add_custom_target(guest_loader_fixtures DEPENDS
  ${fx_out}/plain.nso ${fx_out}/relr.nso ${fx_out}/tls.nso ${fx_out}/weak.nso ${demo_nsos})

endif()

qorn_add_test(NAME guest_loader_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader_test.cpp)
target_compile_definitions(guest_loader_test PRIVATE GUEST_FIXTURES="${fx_out}")
add_dependencies(guest_loader_test guest_loader_fixtures)
if(WIN32)
  return() # no mingw liblz4 (the lz4 test and the fuzzers are Linux-only)
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(QORN_TEST_LZ4 REQUIRED IMPORTED_TARGET liblz4)
qorn_add_test(NAME guest_lz4_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader_lz4_test.cpp
              LIBS PkgConfig::QORN_TEST_LZ4 SANITIZE address;undefined)

include(${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz.cmake OPTIONAL)
