# Texture residency and loading-screen defragmentation on lavapipe with real images.
qorn_add_test(NAME nvn_residency_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/residency_test.cpp TIMEOUT 180)
# The defragmentation driver over recording doubles of the device's operations.
qorn_add_test(NAME nvn_defrag_driver_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/defrag_driver_test.cpp)
# Defragmentation passes and the test driver's moves on lavapipe with real images.
qorn_add_test(NAME nvn_defrag_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/defrag_test.cpp TIMEOUT 120)
