# The crash handler and report, in child processes (death tests): exit codes, the report file
# and standard error, host frames checked against nm and addr2line of the test binary.
qorn_add_test(NAME diag_crash_handler_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_handler_test.cpp)
if(NOT WIN32)
  # A library loaded after the handler's module table, as a code mod is.
  add_library(diag_late_fault MODULE ${CMAKE_CURRENT_LIST_DIR}/late_module/late_fault.c)
  add_dependencies(diag_crash_handler_test diag_late_fault)
  target_compile_definitions(diag_crash_handler_test PRIVATE LATE_FAULT_MODULE="$<TARGET_FILE:diag_late_fault>")
endif()
# Host symbols: a real lld-link map, dladdr and nm.
qorn_add_test(NAME diag_host_symbols_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_symbols_test.cpp)
# Frame-time accounting and the spike report on an injected clock.
qorn_add_test(NAME diag_frame_time_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_time_test.cpp)
# Frame-end statistics, spike capture, load lines and the boot timeline.
qorn_add_test(NAME diag_load_samples_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/load_samples_test.cpp)
