# Texture objects, layouts, images, views, uploads and the background preparation.
set(nvn_src ${PROJECT_SOURCE_DIR}/runtime/src/gfx/nvn)
# Texture layouts against the goldens the independent reference writes at build time.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(texture_goldens ${CMAKE_CURRENT_BINARY_DIR}/texture_layout_goldens.inc)
add_custom_command(OUTPUT ${texture_goldens}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/texture_layout_reference.py ${texture_goldens}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/texture_layout_reference.py
  COMMENT "Texture layout goldens from the reference")
qorn_add_test(NAME nvn_texture_layout_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_layout_test.cpp ${texture_goldens})
target_include_directories(nvn_texture_layout_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
# Sparse textures' guest tiles, tile rectangles and standard block shapes.
qorn_add_test(NAME nvn_sparse_layout_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sparse_layout_test.cpp)
# Texture objects over builder structs in guest memory; the same cases also run with the texture,
# pool and object sources built instrumented under ThreadSanitizer (guest memory rules out
# AddressSanitizer).
qorn_add_test(NAME nvn_texture_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_test.cpp)
set(texture_sources ${nvn_src}/textures/texture.cpp ${nvn_src}/textures/texture_gpu.cpp
    ${nvn_src}/textures/texture_layout.cpp ${nvn_src}/textures/gob_copy.cpp ${nvn_src}/textures/gob_copy_avx2.cpp
    ${nvn_src}/textures/texture_formats.cpp ${nvn_src}/submit/render_jobs.cpp
    ${nvn_src}/memory/pool_procs.cpp ${nvn_src}/memory/pool_registry.cpp ${nvn_src}/api/nvn_object.cpp)
foreach(san thread)
  qorn_add_test(NAME nvn_texture_${san}_test SANITIZE ${san} TIMEOUT 300
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_test.cpp ${texture_sources})
  target_include_directories(nvn_texture_${san}_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
endforeach()
# Texture images on lavapipe under the validation layer.
qorn_add_test(NAME nvn_texture_image_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_image_test.cpp TIMEOUT 120)
# The staging ring against fake serials, and uploads on lavapipe.
qorn_add_test(NAME nvn_staging_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/staging_test.cpp TIMEOUT 120)
# Texture content over a real guest heap with the write watch, on lavapipe.
qorn_add_test(NAME nvn_texture_content_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_content_test.cpp TIMEOUT 120)
# Image views on lavapipe, and the binding memo.
qorn_add_test(NAME nvn_texture_views_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_views_test.cpp TIMEOUT 120)
# The background preparation hand-off with a fake worker, plain and under ThreadSanitizer.
qorn_add_test(NAME nvn_texture_prep_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_prep_test.cpp)
qorn_add_test(NAME nvn_texture_prep_tsan_test SANITIZE thread TIMEOUT 300
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_prep_test.cpp ${texture_sources}
                      ${nvn_src}/textures/texture_prep.cpp ${nvn_src}/textures/staging.cpp)
target_include_directories(nvn_texture_prep_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
# The texture sequence of a game over real guest memory, against the reference's texel data.
set(texture_fixtures ${CMAKE_CURRENT_BINARY_DIR}/texture_fixtures)
add_custom_command(OUTPUT ${texture_fixtures}/rgba8_256_3.linear
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/texture_layout_reference.py --fixtures ${texture_fixtures}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/texture_layout_reference.py
  COMMENT "Texture sequence texel data from the reference")
qorn_add_test(NAME nvn_texture_sequence_title_test LABELS title TIMEOUT 180
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_sequence_title_test.cpp ${texture_fixtures}/rgba8_256_3.linear)
target_compile_definitions(nvn_texture_sequence_title_test PRIVATE TEXTURE_FIXTURES="${texture_fixtures}")
# The GPU untile with the runtime's built-in shader.
qorn_add_test(NAME nvn_gpu_untile_test TIMEOUT 120
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpu_untile_test.cpp ${texture_fixtures}/rgba8_256_3.linear)
target_compile_definitions(nvn_gpu_untile_test PRIVATE TEXTURE_FIXTURES="${texture_fixtures}")
# Host texture edits: the edit registry between threads, and edited ASTC content over astcenc's blocks.
qorn_add_test(NAME nvn_host_edit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_edit_test.cpp TIMEOUT 120)
# Uploads of ASTC content on lavapipe: BC5 images made from a BC5 cache entry and remade when it no
# longer serves, prepared results copied from the workers' staging buffers, uploads ahead.
qorn_add_test(NAME nvn_texture_upload_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_upload_test.cpp TIMEOUT 120)
# A preparation whose storage faults: failed and counted, the process goes on.
qorn_add_test(NAME nvn_texture_prep_fault_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_prep_fault_test.cpp)
# The hand-off under load (8 writers, 500 textures, a taker) with ThreadSanitizer and with
# AddressSanitizer: `ctest --test-dir build -L slow -R TexturePrepStress`.
foreach(san thread address)
  qorn_add_test(NAME nvn_texture_prep_stress_${san}_test SANITIZE ${san} LABELS slow TIMEOUT 600 PREFIX "${san}."
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_prep_stress_test.cpp ${texture_sources}
                        ${nvn_src}/textures/texture_prep.cpp ${nvn_src}/textures/texture_virtual.cpp)
  target_include_directories(nvn_texture_prep_stress_${san}_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
endforeach()
# Texel copies over host storage with guard bytes, under AddressSanitizer.
qorn_add_test(NAME nvn_texels_bounds_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/texels_bounds_test.cpp
              SANITIZE address;undefined)
