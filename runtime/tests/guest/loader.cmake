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
# What llvm-readelf reads of each ELF fixture, kept beside it: the test compares the loader with
# these files, so the Windows build (no host programs under Wine) checks against the same answers.
find_program(QORN_LLVM_READELF NAMES llvm-readelf-14 llvm-readelf REQUIRED)
set(readelf_outs)
foreach(so plain relr tls weak)
  set(elf ${fx_out}/${so}.so)
  add_custom_command(OUTPUT ${elf}.dyn-syms.txt ${elf}.dynamic.txt ${elf}.relocs.txt
    COMMAND sh -c "'${QORN_LLVM_READELF}' --dyn-syms '${elf}' > '${elf}.dyn-syms.txt' && '${QORN_LLVM_READELF}' -d '${elf}' > '${elf}.dynamic.txt' && '${QORN_LLVM_READELF}' -r '${elf}' > '${elf}.relocs.txt'"
    DEPENDS ${elf} VERBATIM)
  list(APPEND readelf_outs ${elf}.dyn-syms.txt)
endforeach()
add_custom_target(guest_loader_fixtures DEPENDS
  ${fx_out}/plain.nso ${fx_out}/relr.nso ${fx_out}/tls.nso ${fx_out}/weak.nso ${demo_nsos} ${readelf_outs})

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
