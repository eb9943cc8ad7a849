# The key file, seen, rewarm and built lists read back by an independent Python reader, bad
# headers, a recorder killed mid-write, the writers' rename rule, the status file, the
# prewarm's queue, take and program hook over hand-made records, and the setting tables.
qorn_add_test(NAME prewarm_files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/prewarm_files_test.cpp LABELS unit)
target_compile_definitions(prewarm_files_test PRIVATE
  LIST_READER="${CMAKE_CURRENT_LIST_DIR}/read_lists.py")
# The build-pipelines mode end to end: the demo title run as the launcher runs it, on lavapipe,
# its status file polled by Python.
add_test(NAME prewarm_mode_test
         COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/build_mode_test.py $<TARGET_FILE:demo_title>)
set_tests_properties(prewarm_mode_test PROPERTIES LABELS title TIMEOUT 240)
# The prewarm and the recorded build on lavapipe with the validation layer on.
qorn_add_test(NAME prewarm_device_test
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/prewarm_device_test.cpp ${PROJECT_SOURCE_DIR}/runtime/tests/support/gpu_harness.cpp
              LIBS SPIRV-Tools-static LABELS unit TIMEOUT 180)
# The demo title's pipelines across runs in one folder: a play run records its draws' keys, the
# build run builds them into the cache, the next play run builds them ahead and its draws take them.
add_test(NAME prewarm_demo_keys_test
         COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/demo_keys_test.py $<TARGET_FILE:demo_title> $<TARGET_FILE_DIR:demo_title>
                 ${PROJECT_SOURCE_DIR}/samples/demo/shaders ${CMAKE_CURRENT_LIST_DIR}/read_lists.py)
set_tests_properties(prewarm_demo_keys_test PROPERTIES LABELS title TIMEOUT 240)
