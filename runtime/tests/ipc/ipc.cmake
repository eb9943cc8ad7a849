# IPC message codec and named interfaces: pure code compiled straight into the tests, so they
# run under AddressSanitizer and UndefinedBehaviorSanitizer (no guest memory, no runtime library).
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
