# The pool entry points through their thunks and the pool registry's stress, which also runs
# under ThreadSanitizer with the pool sources built into the test.
set(nvn_src ${PROJECT_SOURCE_DIR}/runtime/src/gfx/nvn)
qorn_add_test(NAME nvn_pools_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pools_test.cpp)
qorn_add_test(NAME nvn_pools_stress_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pools_stress_test.cpp)
# The same stress under ThreadSanitizer: the pool, registry and object sources are built into
# the test instrumented, in place of the library's copies.
qorn_add_test(NAME nvn_pools_stress_tsan_test SANITIZE thread TIMEOUT 300
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/pools_stress_test.cpp ${nvn_src}/memory/pool_procs.cpp
                      ${nvn_src}/memory/pool_registry.cpp ${nvn_src}/api/nvn_object.cpp
                      # A pool's end reaches the import state: its guarded first use must be
                      # seen by the sanitizer too, or the guard's fast path reads as a race.
                      ${nvn_src}/memory/pool_import.cpp ${nvn_src}/memory/pool_import_worker.cpp)
target_include_directories(nvn_pools_stress_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
