# libFuzzer target over the HIPC reader and writer, built with clang when one is installed (the
# rest of the project builds with g++). A short run over the checked-in corpus is a `slow` test.
find_program(QORN_IPC_CLANGXX NAMES clang++-14 clang++)
if(NOT QORN_IPC_CLANGXX)
  message(STATUS "clang++ not found: no IPC fuzz target")
  return()
endif()
set(fz ${CMAKE_CURRENT_LIST_DIR})
set(fz_src ${PROJECT_SOURCE_DIR}/runtime/src)
set(fz_bin ${CMAKE_CURRENT_BINARY_DIR})
set(fz_sources ${fz}/fuzz_hipc.cpp ${fz_src}/ipc/hipc_message.cpp ${fz_src}/ipc/cmif_message.cpp
    ${fz_src}/ipc/tipc_message.cpp)
add_custom_command(OUTPUT ${fz_bin}/fuzz_hipc_message
  COMMAND ${QORN_IPC_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
          -fno-sanitize-recover=undefined -I${fz_src} ${fz_sources} -o ${fz_bin}/fuzz_hipc_message
  DEPENDS ${fz_sources} ${fz_src}/ipc/hipc_message.h ${fz_src}/ipc/cmif_message.h ${fz_src}/ipc/tipc_message.h
  VERBATIM)
add_custom_target(ipc_fuzzers ALL DEPENDS ${fz_bin}/fuzz_hipc_message)

file(MAKE_DIRECTORY ${fz_bin}/fuzz_hipc_work)
add_test(NAME ipc_fuzz_hipc_message
         COMMAND ${fz_bin}/fuzz_hipc_message -max_total_time=30 -timeout=10 -rss_limit_mb=4096
                 ${fz_bin}/fuzz_hipc_work ${fz}/corpus/hipc)
set_tests_properties(ipc_fuzz_hipc_message PROPERTIES LABELS slow TIMEOUT 120)
