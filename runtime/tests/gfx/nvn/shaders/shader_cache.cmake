# Shader loading by code key: control sections, the cache folder and results.tsv, edited
# modules and dumps. Fixtures are compiled by glslangValidator at test time; code keys are
# checked against sha1sum. "Guest memory" is host buffers behind a test range check.
find_package(SPIRV-Tools REQUIRED)
qorn_add_test(NAME shader_load_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shader_load_test.cpp
              LIBS SPIRV-Tools-static LABELS unit TIMEOUT 60)
# The shader pack: the writer's output checked by a Python reader of ours that cuts every blob
# with dd and decodes it with the zstd tool; malformed packs; two writers at once.
qorn_add_test(NAME shader_pack_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shader_pack_test.cpp LABELS unit TIMEOUT 60)
