# Texture residency and loading-screen defragmentation on lavapipe with real images.
qorn_add_test(NAME nvn_residency_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/residency_test.cpp TIMEOUT 180)
# The defragmentation driver over recording doubles of the device's operations.
qorn_add_test(NAME nvn_defrag_driver_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/defrag_driver_test.cpp)
# Defragmentation passes and the test driver's moves on lavapipe with real images.
qorn_add_test(NAME nvn_defrag_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/defrag_test.cpp TIMEOUT 120)
# The demo title's residency part, run whole: its texture records and the per-present texture
# step that its frames' presents drive.
qorn_add_test(NAME nvn_residency_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/residency_title_test.cpp LABELS title
              TIMEOUT 180)
add_dependencies(nvn_residency_title_test demo_title)
target_compile_definitions(nvn_residency_title_test PRIVATE
  DEMO_TITLE="$<TARGET_FILE:demo_title>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>")
