# Texture content leaving the GPU: statistics pictures, snapshots, raw copies, dumps and the
# read-back into block-linear storage, on lavapipe with validation; PNGs read by Python.
qorn_add_test(NAME nvn_texture_snapshots_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_snapshots_test.cpp LABELS unit TIMEOUT 120)
