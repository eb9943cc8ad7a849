# The Upscaling page in a headless ImGui context, its text captured with ImGui's own log.
qorn_add_test(NAME ui_upscaling_page_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/upscaling_page_test.cpp)
