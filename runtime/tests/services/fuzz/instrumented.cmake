# Inside the instrumented sub-build (QORN_FUZZ_INSTRUMENTED, compiler clang with
# -fsanitize=fuzzer-no-link for every object): the service fuzzer over that runtime, so the
# coverage that guides it reaches into the services, not only the harness.
add_executable(services_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz_services.cpp)
target_include_directories(services_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src
                           ${PROJECT_SOURCE_DIR}/runtime/include ${PROJECT_SOURCE_DIR}/recomp/include
                           ${PROJECT_SOURCE_DIR}/runtime/tests)
target_link_options(services_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(services_fuzz PRIVATE qorn_static Threads::Threads)
