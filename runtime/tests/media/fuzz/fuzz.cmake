# libFuzzer target for the MP4 edit-list scan, built with clang 14 beside the g++ build. A short
# run over the checked-in corpus is a `slow` test.
find_program(QORN_MEDIA_CLANGXX NAMES clang++-14 clang++)
if(NOT QORN_MEDIA_CLANGXX)
  message(STATUS "clang++ not found: no MP4 scan fuzz target")
  return()
endif()
set(mfz ${CMAKE_CURRENT_LIST_DIR})
set(mfz_src ${PROJECT_SOURCE_DIR}/runtime/src)
set(mfz_bin ${CMAKE_CURRENT_BINARY_DIR})
set(mfz_sources ${mfz}/fuzz_mp4_scan.cpp ${mfz_src}/media/mp4_edit_scan.cpp)
add_custom_command(OUTPUT ${mfz_bin}/fuzz_mp4_scan
  COMMAND ${QORN_MEDIA_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
          -I${mfz_src} ${mfz_sources} -o ${mfz_bin}/fuzz_mp4_scan
  DEPENDS ${mfz_sources} ${mfz_src}/media/mp4_edit_scan.h VERBATIM)
add_custom_target(media_fuzzers ALL DEPENDS ${mfz_bin}/fuzz_mp4_scan)
file(MAKE_DIRECTORY ${mfz_bin}/fuzz_mp4_scan_work)
add_test(NAME media_fuzz_mp4_scan
         COMMAND ${mfz_bin}/fuzz_mp4_scan -max_total_time=30 -timeout=10 -rss_limit_mb=4096
                 ${mfz_bin}/fuzz_mp4_scan_work ${mfz}/corpus)
set_tests_properties(media_fuzz_mp4_scan PROPERTIES LABELS slow TIMEOUT 120)
