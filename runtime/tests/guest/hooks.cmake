# Hooks and hook sites, SDK replacements, title metadata, unmapped accesses and the write watch.
# Tests that map guest memory (trace peeks, the heap, granules below 4 GiB, the stand-in SDK)
# run without AddressSanitizer, whose shadow overlaps the guest range; the title record and
# the operand decoder map none and run under both sanitizers.
qorn_add_test(NAME guest_hooks_registry_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hooks_registry_test.cpp
              ${CMAKE_CURRENT_LIST_DIR}/hooks_quake_fix_test.cpp)
qorn_add_test(NAME guest_title_info_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/title_info_test.cpp
              SANITIZE address;undefined)
# Checks the operand decoder against GNU as and objdump; it touches no guest memory.
qorn_add_test(NAME guest_unmapped_decoder_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/unmapped_decoder_test.cpp
              SANITIZE address;undefined)
# Faults on guest addresses below 4 GiB and tagged pointers, end to end.
qorn_add_test(NAME guest_unmapped_access_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/unmapped_access_test.cpp)
# The write watch over a guest heap at its fixed address.
qorn_add_test(NAME guest_watch_write_watch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/watch_write_watch_test.cpp)
# SDK replacements: loads an AArch64 stand-in SDK (llvm-mc, ld.lld) at a guest address.
qorn_add_test(NAME guest_replace_sdk_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/replace_sdk_test.cpp)
# The small shared operations that live beside other subsystems (one page of guest memory).
qorn_add_test(NAME guest_hooks_shared_ops_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hooks_shared_ops_test.cpp)
