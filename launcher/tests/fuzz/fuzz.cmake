# libFuzzer target for the .nup unpacker, built with clang beside the g++ build, seeded with a
# package whose folders fan out 2^64 ways. A short run is a `slow` test.
find_program(TERVALIS_FUZZ_CLANGXX NAMES clang++-14 clang++)
if(NOT TERVALIS_FUZZ_CLANGXX)
  message(STATUS "clang++ not found: no .nup unpack fuzz target")
  return()
endif()
set(lfz ${CMAKE_CURRENT_LIST_DIR})
set(lfz_bin ${CMAKE_CURRENT_BINARY_DIR})
set(lfz_sources ${lfz}/fuzz_nup_open.cpp ${PROJECT_SOURCE_DIR}/launcher/src/nup/nup_unpack.cpp
  ${PROJECT_SOURCE_DIR}/launcher/src/text.cpp ${PROJECT_SOURCE_DIR}/launcher/src/file_io.cpp
  ${PROJECT_SOURCE_DIR}/launcher/src/disk_need.cpp ${PROJECT_SOURCE_DIR}/launcher/src/platform/disk_space_posix.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/services/fs/nup_reader.cpp ${PROJECT_SOURCE_DIR}/runtime/src/platform/file_seek_posix.cpp)
add_custom_command(OUTPUT ${lfz_bin}/fuzz_nup_open
  COMMAND ${TERVALIS_FUZZ_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
    -fno-sanitize-recover=undefined -I${PROJECT_SOURCE_DIR}/launcher/src -I${PROJECT_SOURCE_DIR}/runtime/src
    -I${PROJECT_SOURCE_DIR}/runtime/src/services ${lfz_sources} -lzstd -lpthread -o ${lfz_bin}/fuzz_nup_open
  DEPENDS ${lfz_sources} ${PROJECT_SOURCE_DIR}/launcher/src/nup/nup_unpack.h
    ${PROJECT_SOURCE_DIR}/runtime/src/services/fs/nup_reader.h VERBATIM)
add_custom_target(launcher_fuzzers ALL DEPENDS ${lfz_bin}/fuzz_nup_open)
file(MAKE_DIRECTORY ${lfz_bin}/fuzz_nup_open_work)
add_test(NAME launcher_fuzz_nup_open
  COMMAND ${lfz_bin}/fuzz_nup_open -max_total_time=30 -timeout=10 -rss_limit_mb=2048 -max_len=65536
    ${lfz_bin}/fuzz_nup_open_work ${lfz}/corpus)
set_tests_properties(launcher_fuzz_nup_open PROPERTIES LABELS slow TIMEOUT 120)
