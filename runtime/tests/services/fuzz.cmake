# libFuzzer over every console service (see fuzz/fuzz_services.cpp). The services reserve guest
# memory, so the target runs without AddressSanitizer. The harness is compiled by clang 14 with
# coverage (the runtime's own objects are the project's g++ build, uninstrumented) and linked
# with the runtime as the other tests are, and with clang's libFuzzer runtime. A 60-second run
# is a `slow` test.
find_program(QORN_SERVICES_CLANGXX NAMES clang++-14 clang++)
if(NOT QORN_SERVICES_CLANGXX)
  message(STATUS "clang++ not found: no service fuzz target")
  return()
endif()
execute_process(COMMAND ${QORN_SERVICES_CLANGXX} -print-file-name=libclang_rt.fuzzer-x86_64.a
                OUTPUT_VARIABLE qorn_libfuzzer OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${qorn_libfuzzer}")
  message(STATUS "libFuzzer runtime not found: no service fuzz target")
  return()
endif()
set(fz ${CMAKE_CURRENT_LIST_DIR}/fuzz)
set(fz_obj ${CMAKE_CURRENT_BINARY_DIR}/fuzz_services.o)
file(GLOB fz_headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.h ${PROJECT_SOURCE_DIR}/runtime/tests/ipc/*.h)
add_custom_command(OUTPUT ${fz_obj}
  COMMAND ${QORN_SERVICES_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer-no-link
          -I${PROJECT_SOURCE_DIR}/runtime/src -I${PROJECT_SOURCE_DIR}/runtime/include
          -I${PROJECT_SOURCE_DIR}/recomp/include -I${PROJECT_SOURCE_DIR}/runtime/tests
          -MD -MF ${fz_obj}.d -c ${fz}/fuzz_services.cpp -o ${fz_obj}
  DEPENDS ${fz}/fuzz_services.cpp ${fz_headers}
  # Every runtime header it includes: a changed service layout must rebuild the harness.
  DEPFILE ${fz_obj}.d
  VERBATIM)
add_executable(services_fuzz ${fz_obj})
set_target_properties(services_fuzz PROPERTIES LINKER_LANGUAGE CXX)
target_link_libraries(services_fuzz PRIVATE ${qorn_libfuzzer} qorn_static Threads::Threads)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fuzz_services_work)
add_test(NAME services_fuzz_all
         COMMAND services_fuzz -max_total_time=60 -timeout=20 -rss_limit_mb=8192
                 ${CMAKE_CURRENT_BINARY_DIR}/fuzz_services_work ${fz}/corpus)
# The inputs' files go to one folder of the build tree, emptied at each start and removed at the
# end: runs leave nothing in the temporary folder.
set_tests_properties(services_fuzz_all PROPERTIES LABELS slow TIMEOUT 180 ENVIRONMENT
                     "QORN_NO_MSGBOX=1;QORN_SWEEP_FOLDER=${CMAKE_CURRENT_BINARY_DIR}/fuzz_services_files")
