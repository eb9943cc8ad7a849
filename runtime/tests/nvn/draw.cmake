# The draw replay: its tables and the pipeline key on the CPU, and recorded draws replayed on
# lavapipe with validation, their targets read back into a pool.
qorn_add_test(NAME nvn_draw_tables_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/draw_tables_test.cpp LABELS unit)
qorn_add_test(NAME nvn_draw_replay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/draw_replay_test.cpp
              LABELS unit TIMEOUT 180)
