# Service model, registry, sessions, domains and request dispatch. The model and registry
# reserve no guest memory and run under AddressSanitizer and UndefinedBehaviorSanitizer; the
# session tests put their message areas in guest memory and send through the real SVC table,
# so they do not.
qorn_add_test(NAME ipc_service_model_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_model_test.cpp
              SANITIZE address;undefined)
qorn_add_test(NAME ipc_session_dispatch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_dispatch_test.cpp)
qorn_add_test(NAME ipc_session_guest_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_guest_test.cpp)
qorn_add_test(NAME ipc_service_helpers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_helpers_test.cpp)
