# The fault watch (page-fault events against the kernel's per-thread count) and the write-fault rates.
qorn_add_test(NAME diag_fault_watch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault_watch_test.cpp)
