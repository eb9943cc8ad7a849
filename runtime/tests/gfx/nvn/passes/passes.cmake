# Render passes and masked clears on lavapipe with validation.
qorn_add_test(NAME nvn_passes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/passes_test.cpp TIMEOUT 120)
