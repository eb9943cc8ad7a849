# Pipelines without a device: the key hash and its tables, the subgroup request, the queue order
# and thread defaults of the compile threads, pacing, compute modes.
qorn_add_test(NAME pipe_tables_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipe_tables_test.cpp LABELS unit)
# Pipelines on lavapipe with the validation layer on: whole and linked pipelines drawn against
# CPU references, the cache file against the device's own header, program layouts, compute.
qorn_add_test(NAME pipe_device_test
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipe_device_test.cpp ${PROJECT_SOURCE_DIR}/runtime/tests/support/gpu_harness.cpp
              LIBS SPIRV-Tools-static LABELS unit TIMEOUT 180)
# Raster variants and the background part queue (no device).
qorn_add_test(NAME pipe_raster_variants_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/raster_variants_test.cpp)
