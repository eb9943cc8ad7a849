# Other threads stopped one at a time: registers, host stacks and guest registers, the listing.
qorn_add_test(NAME diag_thread_samples_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_samples_test.cpp)
