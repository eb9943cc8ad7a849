# IPC message codec, named interfaces and time-zone rules: pure code compiled straight into the
# tests, so they run under AddressSanitizer and UndefinedBehaviorSanitizer (no guest memory, no
# runtime library).
set(ipc_src ${PROJECT_SOURCE_DIR}/runtime/src)
set(ipc_codec_sources ${ipc_src}/ipc/hipc_message.cpp ${ipc_src}/ipc/cmif_message.cpp
    ${ipc_src}/ipc/tipc_message.cpp)

qorn_add_test(NAME ipc_message_test
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/hipc_message_test.cpp ${ipc_codec_sources}
              NO_GUEST_LIB SANITIZE address;undefined)
target_include_directories(ipc_message_test PRIVATE ${ipc_src})

qorn_add_test(NAME ipc_named_interfaces_test
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/named_interfaces_test.cpp ${ipc_src}/ipc/named_interfaces.cpp
              NO_GUEST_LIB SANITIZE address;undefined)
target_include_directories(ipc_named_interfaces_test PRIVATE ${ipc_src})

# Time-zone rules: rule records converted from the system's TZif files by tools/tzif_to_rule,
# checked against Python's zoneinfo on the same files.
find_program(QORN_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
set(tz_out ${CMAKE_CURRENT_BINARY_DIR}/tz)
set(tz_zones UTC Europe/Berlin America/New_York Australia/Sydney Asia/Tokyo Australia/Lord_Howe
    Europe/London America/Sao_Paulo Pacific/Chatham America/St_Johns Asia/Kolkata Europe/Dublin)
set(tz_tool ${PROJECT_SOURCE_DIR}/tools/tzif_to_rule/tzif_to_rule.py)
add_custom_command(OUTPUT ${tz_out}/reference.tsv
  COMMAND ${QORN_SYSTEM_PYTHON} ${tz_tool} /usr/share/zoneinfo ${tz_out} ${tz_zones}
  COMMAND ${QORN_SYSTEM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/tz_reference.py ${tz_out}/reference.tsv 10000 ${tz_zones}
  DEPENDS ${tz_tool} ${CMAKE_CURRENT_LIST_DIR}/tz_reference.py VERBATIM)
add_custom_target(ipc_tz_fixtures DEPENDS ${tz_out}/reference.tsv)

qorn_add_test(NAME ipc_time_zone_rules_test
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/time_zone_rules_test.cpp
                      ${ipc_src}/services/time/time_zone_rules.cpp
              NO_GUEST_LIB SANITIZE address;undefined)
target_include_directories(ipc_time_zone_rules_test PRIVATE ${ipc_src})
target_compile_definitions(ipc_time_zone_rules_test PRIVATE TZ_FIXTURES="${tz_out}")
add_dependencies(ipc_time_zone_rules_test ipc_tz_fixtures)

include(${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz.cmake)
