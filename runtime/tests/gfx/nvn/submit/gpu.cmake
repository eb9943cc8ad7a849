# The GPU back end on lavapipe with validation (synchronization validation on); any message fails.
qorn_add_test(NAME nvn_gpu_context_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpu_context_test.cpp TIMEOUT 120)
qorn_add_test(NAME nvn_gpu_stress_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpu_stress_test.cpp TIMEOUT 240)
# The demo title's GPU part, run whole.
qorn_add_test(NAME nvn_gpu_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpu_title_test.cpp LABELS title TIMEOUT 180)
add_dependencies(nvn_gpu_title_test demo_title)
target_compile_definitions(nvn_gpu_title_test PRIVATE
  DEMO_TITLE="$<TARGET_FILE:demo_title>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>")
