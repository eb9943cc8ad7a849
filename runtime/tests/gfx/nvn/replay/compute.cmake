# The compute memo's and alternate's rules on the CPU.
qorn_add_test(NAME nvn_compute_memo_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/compute_memo_test.cpp LABELS unit)
