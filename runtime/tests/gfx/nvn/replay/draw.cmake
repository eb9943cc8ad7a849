# The draw replay: its tables and the pipeline key on the CPU, and recorded draws replayed on
# lavapipe with validation, their targets read back into a pool.
qorn_add_test(NAME nvn_draw_tables_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/draw_tables_test.cpp LABELS unit)
qorn_add_test(NAME nvn_draw_replay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/draw_replay_test.cpp
              LABELS unit TIMEOUT 180)
# Recorded dispatches on lavapipe with validation over a guest-heap pool (real faults).
qorn_add_test(NAME nvn_dispatch_replay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatch_replay_test.cpp
              LABELS unit TIMEOUT 240)
qorn_add_test(NAME nvn_compute_out_units_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/compute_out_units_test.cpp LABELS unit)
