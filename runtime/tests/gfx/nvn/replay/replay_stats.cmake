# The replay statistics' period and lines (no device).
qorn_add_test(NAME nvn_replay_stats_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_stats_test.cpp)
