# Console services. The time-zone and time-record units reserve no guest memory; the IPC tests
# open ports through the real SVC table with message areas in guest memory, so they run without
# sanitizers. The clock-context test builds the writer and reader alone under ThreadSanitizer.
qorn_add_test(NAME services_time_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/time_test.cpp)
qorn_add_test(NAME services_clock_context_tsan_test NO_GUEST_LIB SANITIZE thread
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/clock_context_tsan_test.cpp
                      ${PROJECT_SOURCE_DIR}/runtime/src/services/time/steady_clock_context.cpp)
target_include_directories(services_clock_context_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
qorn_add_test(NAME services_ports_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ports_test.cpp)
qorn_add_test(NAME services_network_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/network_test.cpp)
qorn_add_test(NAME services_applet_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/applet_test.cpp)
qorn_add_test(NAME services_nvdrv_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nvdrv_test.cpp)
# Its sweep of every command takes about a minute alone: room for a loaded machine.
qorn_add_test(NAME services_guest_buffers_test TIMEOUT 600 SOURCES ${CMAKE_CURRENT_LIST_DIR}/guest_buffers_test.cpp)
