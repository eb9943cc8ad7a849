# NVN entry points. The shell and device tests call entry points through their thunks; the
# shell test also runs a real guest thread (guest memory, no sanitizer). The object model
# reserves no guest memory and runs under AddressSanitizer.
set(nvn_src ${PROJECT_SOURCE_DIR}/runtime/src/gfx/nvn)
qorn_add_test(NAME nvn_shell_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp)
qorn_add_test(NAME nvn_object_model_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/object_model_test.cpp
              SANITIZE address;undefined)
qorn_add_test(NAME nvn_device_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_test.cpp)
# The window and window-builder entry points through their thunks.
qorn_add_test(NAME nvn_window_procs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_procs_test.cpp)
# The demo title's NVN part, run whole.
qorn_add_test(NAME nvn_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/title_test.cpp LABELS title TIMEOUT 180)
add_dependencies(nvn_title_test demo_title)
target_compile_definitions(nvn_title_test PRIVATE
  DEMO_TITLE="$<TARGET_FILE:demo_title>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>")
# The resource-object entry points (texture builders, views, texels, pools, samplers, states,
# programs, DLSS objects) over structs in guest memory.
qorn_add_test(NAME nvn_resources_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/resources_test.cpp)
# Sampler and texture pools share their registration code: its stress, plain and under
# ThreadSanitizer with the pool sources instrumented.
qorn_add_test(NAME nvn_descriptor_pools_stress_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/descriptor_pools_stress_test.cpp)
qorn_add_test(NAME nvn_descriptor_pools_tsan_test SANITIZE thread TIMEOUT 300 PREFIX "Tsan."
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/descriptor_pools_stress_test.cpp ${nvn_src}/api/sampler_procs.cpp
                      ${nvn_src}/api/nvn_object.cpp)
target_include_directories(nvn_descriptor_pools_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
# The demo title's resource-object part, run whole.
qorn_add_test(NAME nvn_resources_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/resources_title_test.cpp LABELS title
              TIMEOUT 180)
add_dependencies(nvn_resources_title_test demo_title)
target_compile_definitions(nvn_resources_title_test PRIVATE
  DEMO_TITLE="$<TARGET_FILE:demo_title>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>")
