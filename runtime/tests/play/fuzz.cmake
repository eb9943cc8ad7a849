# libFuzzer over the harness's recording, region and script readers (fuzz/fuzz_tt_parsers.cpp),
# compiled by clang 14 with coverage and linked with the runtime. A 60-second run is `slow`.
find_program(QORN_TT_CLANGXX NAMES clang++-14 clang++)
if(NOT QORN_TT_CLANGXX)
  return()
endif()
execute_process(COMMAND ${QORN_TT_CLANGXX} -print-file-name=libclang_rt.fuzzer-x86_64.a
                OUTPUT_VARIABLE qorn_tt_libfuzzer OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${qorn_tt_libfuzzer}")
  return()
endif()
set(tt_fz ${CMAKE_CURRENT_LIST_DIR}/fuzz)
set(tt_fz_obj ${CMAKE_CURRENT_BINARY_DIR}/fuzz_tt_parsers.o)
add_custom_command(OUTPUT ${tt_fz_obj}
  COMMAND ${QORN_TT_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer-no-link
          -I${PROJECT_SOURCE_DIR}/runtime/src -I${PROJECT_SOURCE_DIR}/runtime/include
          -MD -MF ${tt_fz_obj}.d -c ${tt_fz}/fuzz_tt_parsers.cpp -o ${tt_fz_obj}
  DEPENDS ${tt_fz}/fuzz_tt_parsers.cpp
  DEPFILE ${tt_fz_obj}.d
  VERBATIM)
add_executable(tt_parsers_fuzz ${tt_fz_obj})
set_target_properties(tt_parsers_fuzz PROPERTIES LINKER_LANGUAGE CXX)
target_link_libraries(tt_parsers_fuzz PRIVATE ${qorn_tt_libfuzzer} qorn_static Threads::Threads)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fuzz_tt_work)
add_test(NAME tt_parsers_fuzz_all
         COMMAND tt_parsers_fuzz -max_total_time=60 -timeout=20
                 ${CMAKE_CURRENT_BINARY_DIR}/fuzz_tt_work ${tt_fz}/corpus)
set_tests_properties(tt_parsers_fuzz_all PROPERTIES LABELS slow TIMEOUT 180)
