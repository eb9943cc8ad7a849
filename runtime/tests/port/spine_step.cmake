# The talk portraits' step accumulator over guest memory (no sanitizer: it reserves the heap).
qorn_add_test(NAME nvn_spine_step_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/spine_step_test.cpp)
