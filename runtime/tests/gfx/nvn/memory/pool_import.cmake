# Pool imports over a real guest heap on lavapipe (validation and synchronization validation).
qorn_test_shader(pool_pattern_spv pool_pattern)
qorn_test_shader(pool_step_spv pool_step)
qorn_add_test(NAME nvn_pool_import_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool_import_test.cpp ${pool_pattern_spv}
              ${pool_step_spv} TIMEOUT 180)
target_compile_definitions(nvn_pool_import_test PRIVATE POOL_PATTERN_SPV="${pool_pattern_spv}" POOL_STEP_SPV="${pool_step_spv}")
# The worker against the render thread over pools in host memory; again with the pool import
# and pool sources instrumented under ThreadSanitizer (the driver is not).
qorn_add_test(NAME nvn_pool_import_race_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool_import_race_test.cpp TIMEOUT 180)
set(pool_import_sources ${PROJECT_SOURCE_DIR}/runtime/src/gfx/nvn/memory/pool_import.cpp ${PROJECT_SOURCE_DIR}/runtime/src/gfx/nvn/memory/pool_resolve.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/gfx/nvn/memory/pool_import_worker.cpp ${PROJECT_SOURCE_DIR}/runtime/src/gfx/nvn/memory/pool_copies.cpp)
qorn_add_test(NAME nvn_pool_import_race_tsan_test SANITIZE thread TIMEOUT 300 PREFIX "Tsan."
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool_import_race_test.cpp ${pool_import_sources})
target_include_directories(nvn_pool_import_race_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
# Address lookup, held-output ranges and GPU-write notes (no device).
qorn_add_test(NAME nvn_pool_lookup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool_lookup_test.cpp)
# The device-local pool mirror over a real guest heap (write faults, validation).
qorn_add_test(NAME nvn_pool_mirror_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool_mirror_test.cpp TIMEOUT 180)
