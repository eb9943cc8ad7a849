# libFuzzer over every console service (see fuzz/fuzz_services.cpp). The services reserve guest
# memory, so the target runs without AddressSanitizer. The harness and the whole runtime under it
# are compiled by clang 14 with the fuzzer's coverage instrumentation. A 60-second run is a
# `slow` test.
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
# The target and the runtime under it are built by a sub-build of this project with clang and
# the fuzzer's instrumentation on every object (fuzz/instrumented.cmake), apart from the
# project's own build: its library is for the fuzz target only. Not part of "all":
# tools/run-slow.sh builds it before the slow tests.
find_program(QORN_SERVICES_CLANGC NAMES clang-14 clang)
include(ExternalProject)
set(qorn_fuzz_build ${CMAKE_BINARY_DIR}/fuzz-instrumented)
set(qorn_fuzz_launchers)
if(CMAKE_CXX_COMPILER_LAUNCHER)
  list(APPEND qorn_fuzz_launchers -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
       -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
ExternalProject_Add(services_fuzz_instrumented
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${qorn_fuzz_build}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=${QORN_SERVICES_CLANGC}
             -DCMAKE_CXX_COMPILER=${QORN_SERVICES_CLANGXX} -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link
             -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DQORN_FUZZ_INSTRUMENTED=ON
             -DQORN_BUILD_TESTS=OFF -DQORN_BUILD_BENCH=OFF -DQORN_BUILD_LAUNCHER=OFF
             -DQORN_BUILD_DWIX=OFF ${qorn_fuzz_launchers}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${qorn_fuzz_build} --target services_fuzz
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  EXCLUDE_FROM_ALL ON
  USES_TERMINAL_BUILD ON)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fuzz_services_work)
add_test(NAME services_fuzz_all
         COMMAND ${qorn_fuzz_build}/runtime/services_fuzz -max_total_time=60 -timeout=20 -rss_limit_mb=8192
                 ${CMAKE_CURRENT_BINARY_DIR}/fuzz_services_work ${fz}/corpus)
# The inputs' files go to one folder of the build tree, emptied at each start and removed at the
# end: runs leave nothing in the temporary folder.
set_tests_properties(services_fuzz_all PROPERTIES LABELS slow TIMEOUT 180 ENVIRONMENT
                     "QORN_NO_MSGBOX=1;QORN_SWEEP_FOLDER=${CMAKE_CURRENT_BINARY_DIR}/fuzz_services_files")
