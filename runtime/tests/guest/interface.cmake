# Guest interface: the exports, lifted modules, HLE thunks and the SVC table. They reserve no
# guest memory but fork children for the fatal paths; AddressSanitizer runs on them.
qorn_add_test(NAME guest_iface_lifted_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/iface_lifted_test.cpp
              SANITIZE address;undefined)
qorn_add_test(NAME guest_iface_exports_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/iface_exports_test.cpp
              SANITIZE address;undefined)
# The per-thread slots the exports keep their hot state in (both platforms).
qorn_add_test(NAME guest_thread_slot_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_slot_test.cpp
              SANITIZE address;undefined)
