# Menu pages drawn in a headless ImGui context, their text captured with ImGui's own log.
qorn_add_test(NAME ui_pages_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/processor_page_test.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/menu_language_test.cpp)
