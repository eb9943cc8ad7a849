# libFuzzer target over the linker-map parser, built with clang when one is installed (the rest
# of the project builds with g++). A short run over the checked-in corpus is a `slow` test.
if(WIN32)
  return()
endif()
find_program(QORN_DIAG_CLANGXX NAMES clang++-14 clang++)
if(NOT QORN_DIAG_CLANGXX)
  message(STATUS "clang++ not found: no linker-map fuzz target")
  return()
endif()
set(fz ${CMAKE_CURRENT_LIST_DIR}/fuzz)
set(fz_src ${PROJECT_SOURCE_DIR}/runtime/src)
set(fz_bin ${CMAKE_CURRENT_BINARY_DIR})
set(fz_sources ${fz}/fuzz_link_map.cpp ${fz_src}/diag/link_map.cpp)
add_custom_command(OUTPUT ${fz_bin}/fuzz_link_map
  COMMAND ${QORN_DIAG_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
          -fno-sanitize-recover=undefined -I${fz_src} ${fz_sources} -o ${fz_bin}/fuzz_link_map
  DEPENDS ${fz_sources} ${fz_src}/diag/link_map.h
  VERBATIM)
add_custom_target(diag_fuzzers ALL DEPENDS ${fz_bin}/fuzz_link_map)

file(MAKE_DIRECTORY ${fz_bin}/fuzz_link_map_work)
add_test(NAME diag_fuzz_link_map
         COMMAND ${fz_bin}/fuzz_link_map -max_total_time=30 -timeout=10 -rss_limit_mb=4096
                 ${fz_bin}/fuzz_link_map_work ${fz}/corpus/link_map)
set_tests_properties(diag_fuzz_link_map PROPERTIES LABELS slow TIMEOUT 120)
