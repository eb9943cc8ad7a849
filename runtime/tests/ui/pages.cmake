# Menu pages drawn in a headless ImGui context, their text captured with ImGui's own log.
qorn_add_test(NAME ui_pages_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/processor_page_test.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/menu_language_test.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/menu_translations_test.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/build_info_test.cpp)
# The settings window driven through the overlay's input adapter in a headless context.
qorn_add_test(NAME ui_settings_window_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_window_test.cpp)
target_compile_definitions(ui_settings_window_test PRIVATE GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/golden")
