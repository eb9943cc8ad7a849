# The order file and the preload. The concurrent run is built under ThreadSanitizer with the
# shader sources compiled into the test, instrumented, in place of the library's copies.
set(shader_src ${PROJECT_SOURCE_DIR}/runtime/src/gfx/nvn/shaders)
qorn_add_test(NAME shader_preload_test SANITIZE thread TIMEOUT 300
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/shader_preload_test.cpp ${shader_src}/shader_cache.cpp
                      ${shader_src}/shader_load.cpp ${shader_src}/shader_pack.cpp ${shader_src}/shader_preload.cpp
                      ${shader_src}/shader_dumps.cpp ${shader_src}/code_key.cpp)
target_include_directories(shader_preload_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
