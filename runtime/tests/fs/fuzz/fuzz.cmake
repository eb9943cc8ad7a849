# libFuzzer target for the .nup reader, built with clang 14 beside the g++ build. A short run
# over the checked-in corpus is a `slow` test; tools/run-slow.sh runs it.
find_program(QORN_FS_CLANGXX NAMES clang++-14 clang++)
if(NOT QORN_FS_CLANGXX)
  message(STATUS "clang++ not found: no file-service fuzz target")
  return()
endif()
set(fsfz ${CMAKE_CURRENT_LIST_DIR})
set(fsfz_src ${PROJECT_SOURCE_DIR}/runtime/src)
set(fsfz_bin ${CMAKE_CURRENT_BINARY_DIR})
set(fsfz_flags -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
               -I${fsfz_src} -I${PROJECT_SOURCE_DIR}/runtime/include)
set(fsfz_sources ${fsfz}/fuzz_nup.cpp ${fsfz_src}/services/fs/nup_reader.cpp ${fsfz_src}/platform/file_seek_posix.cpp)
add_custom_command(OUTPUT ${fsfz_bin}/fuzz_nup_reader
  COMMAND ${QORN_FS_CLANGXX} ${fsfz_flags} ${fsfz_sources} -lpthread -o ${fsfz_bin}/fuzz_nup_reader
  DEPENDS ${fsfz_sources} ${fsfz_src}/services/fs/nup_reader.h VERBATIM)
add_custom_target(fs_fuzzers ALL DEPENDS ${fsfz_bin}/fuzz_nup_reader)
file(MAKE_DIRECTORY ${fsfz_bin}/fuzz_nup_reader_work)
add_test(NAME fs_fuzz_nup_reader
         COMMAND ${fsfz_bin}/fuzz_nup_reader -max_total_time=30 -timeout=10 -rss_limit_mb=4096
                 ${fsfz_bin}/fuzz_nup_reader_work ${fsfz}/corpus)
set_tests_properties(fs_fuzz_nup_reader PROPERTIES LABELS slow TIMEOUT 120)
