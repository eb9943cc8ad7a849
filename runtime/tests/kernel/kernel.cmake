# Kernel objects, threads, waits, arbitration and the process calls, tested through the real
# SVC dispatcher. Every test reserves guest memory (TLS pages, words in the kernel region), so
# none runs under AddressSanitizer.
qorn_add_test(NAME kernel_objects_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/objects_test.cpp)
qorn_add_test(NAME kernel_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/threads_test.cpp)
qorn_add_test(NAME kernel_waits_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/waits_test.cpp)
qorn_add_test(NAME kernel_virtual_waits_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/virtual_waits_test.cpp)
qorn_add_test(NAME kernel_arbitration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/arbitration_test.cpp)
# The full-size stress: 16 guest threads x 100,000 increments and 400,000 queued items.
qorn_add_test(NAME kernel_arbitration_soak_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/arbitration_test.cpp
              LABELS slow TIMEOUT 300)
target_compile_definitions(kernel_arbitration_soak_test PRIVATE KERNEL_SOAK=1)
qorn_add_test(NAME kernel_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp)

# Whole runs of the demo title (its own checks, and its exit-code and deadline modes).
qorn_add_test(NAME kernel_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/title_test.cpp LABELS title TIMEOUT 180)
add_dependencies(kernel_title_test demo_title)
target_compile_definitions(kernel_title_test PRIVATE
  DEMO_TITLE="$<TARGET_FILE:demo_title>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>")

# The waits and the arbitration under ThreadSanitizer: the kernel's lock, queues, wakes,
# threads and handles and the tests are instrumented; the rest of the runtime
# comes uninstrumented from the static library. The guest range lies in the sanitizer's
# application memory, so these units may reserve it.
foreach(part waits arbitration)
  qorn_add_test(NAME kernel_${part}_tsan_test SANITIZE thread TIMEOUT 300 PREFIX "Tsan."
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/${part}_test.cpp
                        ${PROJECT_SOURCE_DIR}/runtime/src/kernel/kernel_lock.cpp
                        ${PROJECT_SOURCE_DIR}/runtime/src/kernel/arbitration.cpp
                        ${PROJECT_SOURCE_DIR}/runtime/src/kernel/kthread.cpp
                        ${PROJECT_SOURCE_DIR}/runtime/src/kernel/virtual_waits.cpp
                        ${PROJECT_SOURCE_DIR}/runtime/src/kernel/handle_table.cpp)
  target_include_directories(kernel_${part}_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
endforeach()
