# The renderer on lavapipe with validation and synchronization validation on: offscreen frames,
# the present pass and screenshots decoded by Python's own zlib.
qorn_add_test(NAME vk_renderer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_renderer_test.cpp LABELS unit TIMEOUT 120)
target_compile_definitions(vk_renderer_test PRIVATE PNG_PIXELS_PY="${PROJECT_SOURCE_DIR}/runtime/tests/support/png_pixels.py")
# The demo title's first picture, run whole.
qorn_add_test(NAME present_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/present_title_test.cpp LABELS title TIMEOUT 180)
add_dependencies(present_title_test demo_title)
target_compile_definitions(present_title_test PRIVATE PRESENT_CHECK_PY="${CMAKE_CURRENT_LIST_DIR}/present_check.py"
  DEMO_TITLE="$<TARGET_FILE:demo_title>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>")
# The renderer on a real SDL2 window under Xvfb: the screenshot against xwd's dump of the window
# (x11-apps), resize and minimise, and faked acquire and present results.
qorn_add_test(NAME vk_window_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_window_test.cpp LABELS unit TIMEOUT 120)
target_compile_definitions(vk_window_test PRIVATE XWD_PIXELS_PY="${CMAKE_CURRENT_LIST_DIR}/xwd_pixels.py")
