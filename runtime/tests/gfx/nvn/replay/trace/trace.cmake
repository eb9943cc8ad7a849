# The demo title with traced frames and without a trace key.
qorn_add_test(NAME nvn_trace_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/trace_title_test.cpp LABELS title TIMEOUT 300)
add_dependencies(nvn_trace_title_test demo_title)
target_compile_definitions(nvn_trace_title_test PRIVATE
  DEMO_TITLE="$<TARGET_FILE:demo_title>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>")
