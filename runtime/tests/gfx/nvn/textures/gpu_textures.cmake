# Texture views' edge cases (image shapes, flags, render scale, log-once keys): no device.
qorn_add_test(NAME nvn_texture_edges_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_edges_test.cpp)
# Sparse textures' uploads on lavapipe with the queue's sparse binding recorded.
qorn_add_test(NAME nvn_sparse_upload_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sparse_upload_test.cpp TIMEOUT 120)
# Texture statistics: registry gauges, hitch counters and the compute memo's binding key.
qorn_add_test(NAME nvn_texture_stats_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_stats_test.cpp)
