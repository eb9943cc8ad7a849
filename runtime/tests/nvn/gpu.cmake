# The GPU back end on lavapipe with validation (synchronization validation on); any message fails.
qorn_add_test(NAME nvn_gpu_context_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpu_context_test.cpp TIMEOUT 120)
qorn_add_test(NAME nvn_gpu_stress_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpu_stress_test.cpp TIMEOUT 240)
qorn_add_test(NAME nvn_gpu_checkpoint_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpu_checkpoint_test.cpp TIMEOUT 60)
