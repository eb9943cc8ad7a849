# The process and thread samplers against the kernel's own accounting in /proc.
qorn_add_test(NAME diag_processor_load_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/processor_load_test.cpp)
