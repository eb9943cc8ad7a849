# The overlay: its keys, chord, font and banner sizes; its UI renderer on lavapipe against the
# shipped ImGui 1.86 Vulkan back end (its source, built into this test only).
qorn_add_test(NAME overlay_start_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_start_test.cpp LABELS unit)
qorn_add_test(NAME ui_renderer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_renderer_test.cpp
  /usr/share/doc/libimgui-dev/examples/backends/imgui_impl_vulkan.cpp LABELS unit TIMEOUT 120)
target_compile_definitions(ui_renderer_test PRIVATE IMGUI_IMPL_VULKAN_NO_PROTOTYPES=1)
target_include_directories(ui_renderer_test PRIVATE /usr/include/imgui/backends ${PROJECT_SOURCE_DIR}/runtime/tests)
set_source_files_properties(/usr/share/doc/libimgui-dev/examples/backends/imgui_impl_vulkan.cpp PROPERTIES COMPILE_OPTIONS "-w")
