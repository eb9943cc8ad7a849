# The harness's frame step: input recordings against Python's formatting, the harness input
# source, and deterministic runs in child processes whose traces are compared byte for byte.
qorn_add_test(NAME tt_recording_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tt_recording_test.cpp)
qorn_add_test(NAME tt_frame_step_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tt_frame_step_test.cpp)
qorn_add_test(NAME tt_script_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tt_script_test.cpp)
# The harness on the probe title, through its real entry path (a whole-process run each).
if(NOT WIN32)
  qorn_add_test(NAME tt_probe_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tt_probe_title_test.cpp LABELS title TIMEOUT 300)
  add_dependencies(tt_probe_title_test probe_title)
  target_compile_definitions(tt_probe_title_test PRIVATE
    PROBE_TITLE="$<TARGET_FILE:probe_title>" PROBE_RUN_DIR="$<TARGET_FILE_DIR:probe_title>")
endif()
# The demo title's frame loop under a self-test plan, a harness script through the settings window
# and a deterministic run (whole-process runs).
if(NOT WIN32)
  qorn_add_test(NAME demo_play_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo_play_title_test.cpp LABELS title TIMEOUT 300)
  add_dependencies(demo_play_title_test demo_title)
  target_compile_definitions(demo_play_title_test PRIVATE
    DEMO_TITLE="$<TARGET_FILE:demo_title>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>")
endif()
