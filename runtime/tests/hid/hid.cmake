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
