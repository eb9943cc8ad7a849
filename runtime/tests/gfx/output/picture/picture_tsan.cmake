# The published output state under ThreadSanitizer: its source compiled into the test,
# instrumented, in place of the library's copy.
qorn_add_test(NAME picture_state_tsan_test SANITIZE thread TIMEOUT 300
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/picture_state_tsan_test.cpp
                      ${PROJECT_SOURCE_DIR}/runtime/src/gfx/output/picture/output_settings.cpp)
target_include_directories(picture_state_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
