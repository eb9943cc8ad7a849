# The watchdog's freeze report and trigger-file thread dumps, the kernel wait-list text, and the
# memory-limit watch (its stop with exit code 3 in a child process).
qorn_add_test(NAME diag_watchdog_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/watchdog_test.cpp)
qorn_add_test(NAME diag_memory_watch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_watch_test.cpp)
