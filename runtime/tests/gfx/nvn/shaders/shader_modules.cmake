# Shader modules on lavapipe with the validation layer on: the fix-up chain (every result
# through SPIRV-Tools' validator), the records the pipelines key on, and the plain-module cache.
qorn_add_test(NAME shader_modules_test
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/shader_modules_test.cpp ${PROJECT_SOURCE_DIR}/runtime/tests/support/gpu_harness.cpp
              LIBS SPIRV-Tools-static LABELS unit TIMEOUT 120)
# Stage modules and variants: every rewritten module through SPIRV-Tools' validator, the alpha
# test drawn on lavapipe against a CPU truth table, the variant keys and caches.
qorn_add_test(NAME shader_stage_modules_test
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/stage_modules_test.cpp ${PROJECT_SOURCE_DIR}/runtime/tests/support/gpu_harness.cpp
              LIBS SPIRV-Tools-static LABELS unit TIMEOUT 120)
