# Many threads asking for one new part: built under ThreadSanitizer with the library-part and
# compile-thread sources compiled into the test, instrumented, in place of the library's copies.
set(pipe_src ${PROJECT_SOURCE_DIR}/runtime/src/gfx/nvn/pipelines)
qorn_add_test(NAME pipe_parts_tsan_test SANITIZE thread TIMEOUT 300
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/parts_tsan_test.cpp ${pipe_src}/gpl_link.cpp ${pipe_src}/compile_threads.cpp
                      ${pipe_src}/compile_pacing.cpp)
target_include_directories(pipe_parts_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
