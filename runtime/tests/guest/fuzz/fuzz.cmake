# libFuzzer targets built with clang 14 (the rest of the project builds with g++): the LZ4
# block decoder against liblz4, and the NSO/ELF loader. A short run of each is a `slow` test
# over the checked-in corpus; tools/run-slow.sh runs them.
find_program(QORN_CLANGXX NAMES clang++-14 clang++)
if(NOT QORN_CLANGXX)
  message(STATUS "clang++ not found: no fuzz targets")
  return()
endif()
set(fz ${CMAKE_CURRENT_LIST_DIR})
set(fz_src ${PROJECT_SOURCE_DIR}/runtime/src)
set(fz_flags -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
             -I${fz_src} -I${PROJECT_SOURCE_DIR}/runtime/include -I${PROJECT_SOURCE_DIR}/recomp/include)
set(fz_bin ${CMAKE_CURRENT_BINARY_DIR})

add_custom_command(OUTPUT ${fz_bin}/fuzz_lz4_block
  COMMAND ${QORN_CLANGXX} ${fz_flags} ${fz}/fuzz_lz4.cpp ${fz_src}/guest/lz4_block.cpp -llz4 -o ${fz_bin}/fuzz_lz4_block
  DEPENDS ${fz}/fuzz_lz4.cpp ${fz_src}/guest/lz4_block.cpp ${fz_src}/guest/lz4_block.h VERBATIM)
set(fz_loader_sources ${fz}/fuzz_nso.cpp ${fz}/fuzz_stubs.cpp ${fz_src}/guest/nso_image.cpp ${fz_src}/guest/elf_image.cpp
    ${fz_src}/guest/module_loader.cpp ${fz_src}/guest/lz4_block.cpp ${fz_src}/guest/hle_thunks.cpp
    ${fz_src}/platform/thread_slot_posix.cpp)
add_custom_command(OUTPUT ${fz_bin}/fuzz_nso_loader
  COMMAND ${QORN_CLANGXX} ${fz_flags} ${fz_loader_sources} -lpthread -o ${fz_bin}/fuzz_nso_loader
  DEPENDS ${fz_loader_sources} ${fz_src}/guest/module_loader.h ${fz_src}/guest/module_loader_internal.h VERBATIM)
add_custom_target(guest_fuzzers ALL DEPENDS ${fz_bin}/fuzz_lz4_block ${fz_bin}/fuzz_nso_loader)

foreach(target lz4_block nso_loader)
  string(REGEX REPLACE "_.*" "" corpus ${target})
  file(MAKE_DIRECTORY ${fz_bin}/fuzz_${target}_work)
  add_test(NAME guest_fuzz_${target}
           COMMAND ${fz_bin}/fuzz_${target} -max_total_time=30 -timeout=10 -rss_limit_mb=4096
                   ${fz_bin}/fuzz_${target}_work ${fz}/corpus/${corpus})
  set_tests_properties(guest_fuzz_${target} PROPERTIES LABELS slow TIMEOUT 120)
endforeach()
