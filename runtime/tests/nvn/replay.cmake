# The replay of recorded lists on lavapipe with validation (synchronization validation on).
qorn_add_test(NAME nvn_replay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_test.cpp TIMEOUT 120)
# Render passes and masked clears on lavapipe with validation.
qorn_add_test(NAME nvn_passes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/passes_test.cpp TIMEOUT 120)
# Samplers and descriptor sets on lavapipe with validation.
qorn_add_test(NAME nvn_bind_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bind_test.cpp TIMEOUT 120)
# Range analysis, size queries, the dispatch ring and the pool arrays' decision (no device).
qorn_add_test(NAME nvn_bind_units_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bind_units_test.cpp)
