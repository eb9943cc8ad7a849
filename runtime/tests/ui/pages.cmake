# Menu pages drawn in a headless ImGui context, their text captured with ImGui's own log.
qorn_add_test(NAME ui_pages_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/processor_page_test.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/menu_language_test.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/menu_translations_test.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/build_info_test.cpp)
# The settings window driven through the overlay's input adapter in a headless context.
qorn_add_test(NAME ui_settings_window_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_window_test.cpp)
target_compile_definitions(ui_settings_window_test PRIVATE GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/golden")
# The overlay read back on lavapipe: the settings window, and a mod's panel from its own library.
add_library(qorn_test_panel_mod MODULE ${CMAKE_CURRENT_LIST_DIR}/panel_mod/panel_mod.c)
target_include_directories(qorn_test_panel_mod PRIVATE ${PROJECT_SOURCE_DIR}/runtime/include ${PROJECT_SOURCE_DIR}/recomp/include)
target_compile_options(qorn_test_panel_mod PRIVATE -Wall -Wextra -Werror)
set_target_properties(qorn_test_panel_mod PROPERTIES PREFIX "" OUTPUT_NAME panel_mod C_STANDARD 11 C_VISIBILITY_PRESET hidden)
qorn_add_test(NAME ui_overlay_readback_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_readback_test.cpp TIMEOUT 120)
add_dependencies(ui_overlay_readback_test qorn_test_panel_mod)
target_compile_definitions(ui_overlay_readback_test PRIVATE PANEL_MOD_PATH="$<TARGET_FILE:qorn_test_panel_mod>")
# The on-screen keyboard: an applet thread's question answered through SDL2 events (dummy video
# driver) and the pad; UTF-8 decoding against Python's.
qorn_add_test(NAME ui_keyboard_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/keyboard_test.cpp)
# The demo title with the overlay on: F1 by the harness, the settings window in a screenshot.
qorn_add_test(NAME ui_overlay_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_title_test.cpp LABELS title TIMEOUT 180)
add_dependencies(ui_overlay_title_test demo_title)
target_compile_definitions(ui_overlay_title_test PRIVATE DEMO_TITLE="$<TARGET_FILE:demo_title>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>"
  PNG_PIXELS_PY="${PROJECT_SOURCE_DIR}/runtime/tests/support/png_pixels.py")
# The pages' value rules (tables; the frame-time figures against Python's statistics).
qorn_add_test(NAME ui_page_values_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_values_test.cpp)
# The settings window's pages driven by the pad in a headless context (INI against a golden file).
qorn_add_test(NAME ui_menu_pages_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/menu_pages_test.cpp)
target_compile_definitions(ui_menu_pages_test PRIVATE GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/golden")
# The settings panel against a fake host (capture protocol; controls.ini read by configparser).
qorn_add_test(NAME ui_settings_panel_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_panel_test.cpp)
# Every tab of the window and of the panel drawn on lavapipe at 1280 x 720 and 3840 x 2160.
qorn_add_test(NAME ui_pages_readback_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages_readback_test.cpp TIMEOUT 240)
# A 3440 x 1440 monitor under Xvfb: SDL2's display list, This monitor and the wide-monitor hint.
qorn_add_test(NAME ui_wide_monitor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wide_monitor_test.cpp TIMEOUT 120)
