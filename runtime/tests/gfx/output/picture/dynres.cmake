# The dynamic-resolution controller on a simulated clock and frame-rate model.
qorn_add_test(NAME dynres_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dynres_test.cpp LABELS unit)
