# Input: the hid shared memory written by scripted passes and checked by a Python reader, the
# hid commands through real IPC (guest memory, no sanitizers), and the ring appends alone under
# ThreadSanitizer.
qorn_add_test(NAME hid_shared_memory_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hid_shared_memory_test.cpp)
qorn_add_test(NAME hid_service_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hid_service_test.cpp)
qorn_add_test(NAME hid_lifo_tsan_test NO_GUEST_LIB SANITIZE thread
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/hid_lifo_tsan_test.cpp)
target_include_directories(hid_lifo_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
qorn_add_test(NAME hid_play_settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/play_settings_test.cpp)
qorn_add_test(NAME hid_controls_profile_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/controls_profile_test.cpp)
qorn_add_test(NAME hid_play_events_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/play_events_test.cpp)
qorn_add_test(NAME hid_gamepads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_gamepads_test.cpp)
# Haptics against stand-in libraries of ours, each variant in its own folder as "quandel.so".
foreach(variant ok newer missing)
  add_library(quandel_standin_${variant} MODULE ${CMAKE_CURRENT_LIST_DIR}/quandel_standin.c)
  set_target_properties(quandel_standin_${variant} PROPERTIES PREFIX "" OUTPUT_NAME quandel
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/quandel_${variant})
endforeach()
target_compile_definitions(quandel_standin_newer PRIVATE STANDIN_VERSION=0x000301u)
target_compile_definitions(quandel_standin_missing PRIVATE STANDIN_MISSING_ENTRY)
qorn_add_test(NAME hid_haptics_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/haptics_test.cpp)
add_dependencies(hid_haptics_test quandel_standin_ok quandel_standin_newer quandel_standin_missing)
target_compile_definitions(hid_haptics_test PRIVATE QUANDEL_DIR="${CMAKE_CURRENT_BINARY_DIR}")
qorn_add_test(NAME hid_overlay_input_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_input_test.cpp)
qorn_add_test(NAME hid_prompt_icons_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/prompt_icons_test.cpp)
# The prompt style in effect ([prompts] style, auto by the last device and the pads).
qorn_add_test(NAME hid_prompt_style_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/prompt_style_test.cpp)
qorn_add_test(NAME hid_jc2_mouse_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/jc2_mouse_test.cpp)
# The [tweaks] rows written and read back (Python's configparser between).
qorn_add_test(NAME hid_play_tweaks_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/play_tweaks_test.cpp)
