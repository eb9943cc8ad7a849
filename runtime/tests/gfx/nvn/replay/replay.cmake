# The replay of recorded lists on lavapipe with validation (synchronization validation on).
qorn_add_test(NAME nvn_replay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_test.cpp TIMEOUT 120)
# Loading-screen state (no device).
qorn_add_test(NAME nvn_loading_state_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/loading_state_test.cpp)
