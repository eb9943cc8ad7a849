# Output settings, the HDR decision and state, the HDR picture tools and the screenshot files
# (thumbnails, PNGs checked by pngcheck and Pillow, PFM read by ImageMagick).
qorn_add_test(NAME picture_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/picture_test.cpp LABELS unit TIMEOUT 120)
# Pillow is Debian's (python3-pil): the system's own interpreter runs the check.
find_program(DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
target_compile_definitions(picture_test PRIVATE PICTURE_CHECK_PY="${CMAKE_CURRENT_LIST_DIR}/picture_check.py"
  DEBIAN_PYTHON3="${DEBIAN_PYTHON3}")
# The demo title's album photo, run whole: the dated file, pngcheck and Pillow.
qorn_add_test(NAME picture_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/picture_title_test.cpp LABELS title TIMEOUT 180)
add_dependencies(picture_title_test demo_title)
target_compile_definitions(picture_title_test PRIVATE DEMO_TITLE="$<TARGET_FILE:demo_title>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>"
  DEBIAN_PYTHON3="${DEBIAN_PYTHON3}" PRESENT_CHECK_PY="${PROJECT_SOURCE_DIR}/runtime/tests/gfx/present/present_check.py")
