# Guest memory: the platform layer's virtual memory and fault chain, the address space, the
# heap, regions and protection, host writes and the memory system calls. All of them reserve
# memory at fixed guest addresses, which AddressSanitizer's shadow covers: they run under
# UndefinedBehaviorSanitizer only (the platform layer's test) or without a checker.
qorn_add_test(NAME guest_memory_vmem_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_vmem_test.cpp
              SANITIZE undefined)
qorn_add_test(NAME guest_memory_address_space_test
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_address_space_test.cpp)
qorn_add_test(NAME guest_memory_heap_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_heap_test.cpp)
qorn_add_test(NAME guest_memory_regions_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_regions_test.cpp)
qorn_add_test(NAME guest_memory_svc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_svc_test.cpp)
# The handle table reserves no guest memory: the full sanitizers run on it.
qorn_add_test(NAME guest_memory_kernel_objects_test
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_kernel_objects_test.cpp SANITIZE address;undefined)
# The import freeze against the write watch and host writes over a real heap.
qorn_add_test(NAME guest_import_freeze_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/import_freeze_test.cpp TIMEOUT 120)
# The fault guard at the end of the platform layer's fault chain.
qorn_add_test(NAME guest_fault_guard_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault_guard_test.cpp)
