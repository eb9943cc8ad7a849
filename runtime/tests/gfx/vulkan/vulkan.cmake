# Vulkan device and memory tests: they run on lavapipe with the Khronos validation layer on and
# fail on any validation error. Sanitizers: none of these units reserve guest memory.
qorn_add_test(NAME vk_device_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_device_test.cpp LABELS unit TIMEOUT 120)
qorn_add_test(NAME vk_failure_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_failure_test.cpp LABELS unit TIMEOUT 60)
qorn_add_test(NAME vk_allocator_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_allocator_test.cpp LABELS unit TIMEOUT 60)
qorn_add_test(NAME vk_allocator_stress_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_allocator_stress_test.cpp LABELS unit TIMEOUT 120)
# The same stress under ThreadSanitizer; the test binary is instrumented, the driver is not.
qorn_add_test(NAME vk_allocator_stress_tsan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_allocator_stress_test.cpp
              LABELS unit SANITIZE thread TIMEOUT 300)
qorn_add_test(NAME vk_memory_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_memory_test.cpp LABELS unit TIMEOUT 60)
qorn_add_test(NAME vk_stats_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_stats_test.cpp LABELS unit TIMEOUT 60)
qorn_add_test(NAME vk_layers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_layers_test.cpp LABELS unit TIMEOUT 60)
# The tests' own folders: removed after a passing test, kept and named after a failing one.
qorn_add_test(NAME vk_test_dir_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_test_dir_test.cpp LABELS unit TIMEOUT 60)
# GPU checkpoints and device-lost reports on lavapipe.
qorn_add_test(NAME vk_gpu_checkpoint_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpu_checkpoint_test.cpp TIMEOUT 60)
