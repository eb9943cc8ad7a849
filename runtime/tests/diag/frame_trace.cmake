# The frame trace (zones read back by a Python reader, the stall sampler) and trace-site parsing.
qorn_add_test(NAME diag_frame_trace_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_trace_test.cpp)
