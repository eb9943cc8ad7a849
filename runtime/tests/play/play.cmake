# The play layer: input source, pads and rumble, text and typography, the session statistics,
# the harness's result file and run ends (child processes, checked with Python's json), play
# start and stop headless, and a real SDL2 window under Xvfb.
qorn_add_test(NAME play_input_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/play_input_test.cpp)
qorn_add_test(NAME play_harness_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/harness_test.cpp)
qorn_add_test(NAME play_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp)
qorn_add_test(NAME play_start_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/play_start_test.cpp)
qorn_add_test(NAME play_window_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp)
qorn_add_test(NAME play_pad_gather_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pad_gather_test.cpp)
qorn_add_test(NAME play_pointer_frame_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pointer_frame_test.cpp)
