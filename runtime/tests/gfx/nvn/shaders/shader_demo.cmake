# The demo title's shader part, run twice in one folder: the first run links its programs from
# the build's cache folder and leaves the shader pack and the order file, the second reads the
# pack and preloads in that order. Keys are checked with sha1sum, the pack with pack_check.py.
qorn_add_test(NAME shader_demo_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shader_demo_title_test.cpp LABELS title
              TIMEOUT 240)
add_dependencies(shader_demo_title_test demo_title)
target_compile_definitions(shader_demo_title_test PRIVATE
  DEMO_TITLE="$<TARGET_FILE:demo_title>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>"
  DEMO_SHADER_DIR="${PROJECT_SOURCE_DIR}/samples/demo/shaders")
