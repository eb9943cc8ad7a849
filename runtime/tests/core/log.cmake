# Logging, metrics and the platform layer beneath them (clock, thread info, process, message
# box). None of these tests reserves guest memory, so they run under the sanitizers.
qorn_add_test(NAME log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp SANITIZE address;undefined)
qorn_regex_maybe_uninitialized(${CMAKE_CURRENT_LIST_DIR}/log_test.cpp)
qorn_add_test(NAME log_platform_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_platform_test.cpp SANITIZE address;undefined)
qorn_add_test(NAME metrics_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_test.cpp SANITIZE address;undefined)
qorn_add_test(NAME log_stress_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_stress_test.cpp)

# The stress test again with the logger itself built under the thread sanitizer (the runtime
# library is not instrumented, so the logger's sources are compiled into the test).
set(QORN_LOG_TSAN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/log_stress_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_fake_config.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/core/log.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/platform/clock_posix.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/platform/process.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/platform/process_posix.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/platform/thread_info.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/platform/thread_info_posix.cpp)
qorn_add_test(NAME log_stress_tsan_test SOURCES ${QORN_LOG_TSAN_SOURCES} NO_GUEST_LIB SANITIZE thread TIMEOUT 300)
target_include_directories(log_stress_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
target_compile_definitions(log_stress_tsan_test PRIVATE LOG_STRESS_LINES=4000)
