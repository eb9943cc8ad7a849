# Samplers and descriptor sets on lavapipe with validation.
qorn_add_test(NAME nvn_bind_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bind_test.cpp TIMEOUT 120)
# Range analysis, size queries, the dispatch ring and the pool arrays' decision (no device).
qorn_add_test(NAME nvn_bind_units_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bind_units_test.cpp)
