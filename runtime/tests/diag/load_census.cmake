# The load census: item changes, the driver's labels, and RAM outside the heap against smaps_rollup.
qorn_add_test(NAME diag_load_census_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/load_census_test.cpp)
