# The overlay over HDR frames (its compositor) and its frame-rate counter, on lavapipe with
# validation and synchronization validation on.
qorn_add_test(NAME overlay_hdr_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_hdr_test.cpp LABELS unit TIMEOUT 120)
