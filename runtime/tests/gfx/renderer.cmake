# The renderer on lavapipe with validation and synchronization validation on: offscreen frames,
# the present pass and screenshots decoded by Python's own zlib.
qorn_add_test(NAME vk_renderer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_renderer_test.cpp LABELS unit TIMEOUT 120)
target_compile_definitions(vk_renderer_test PRIVATE PNG_PIXELS_PY="${CMAKE_CURRENT_LIST_DIR}/png_pixels.py")
