# The harness's frame step: input recordings against Python's formatting, the harness input
# source, and deterministic runs in child processes whose traces are compared byte for byte.
qorn_add_test(NAME tt_recording_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tt_recording_test.cpp)
qorn_add_test(NAME tt_frame_step_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tt_frame_step_test.cpp)
qorn_add_test(NAME tt_script_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tt_script_test.cpp)
