# The audio renderer: sizing, updates (built and decoded by audren_layout.py) and the frame
# loop through real IPC; the loop, the processor and the server objects on their own.
qorn_add_test(NAME audio_renderer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/renderer_test.cpp)
target_compile_definitions(audio_renderer_test PRIVATE AUDREN_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}")
