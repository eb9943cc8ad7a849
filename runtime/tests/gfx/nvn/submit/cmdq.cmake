# The Vulkan-call worker: its rules, ring and record sizes over fake entries, and on lavapipe
# with validation the order of deferred and direct calls. The ring alone under ThreadSanitizer.
qorn_add_test(NAME nvn_cmdq_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmdq_test.cpp TIMEOUT 120)
qorn_add_test(NAME nvn_cmdq_ring_tsan_test NO_GUEST_LIB SANITIZE thread TIMEOUT 120
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmdq_ring_tsan_test.cpp
                      ${PROJECT_SOURCE_DIR}/runtime/src/gfx/nvn/submit/vk_call_ring.cpp
                      ${PROJECT_SOURCE_DIR}/runtime/src/platform/sync_posix.cpp
                      ${PROJECT_SOURCE_DIR}/runtime/src/platform/scratch_memory_posix.cpp
                      ${PROJECT_SOURCE_DIR}/runtime/src/platform/thread_info.cpp
                      ${PROJECT_SOURCE_DIR}/runtime/src/platform/thread_info_posix.cpp
                      ${PROJECT_SOURCE_DIR}/runtime/src/platform/threads.cpp
                      ${PROJECT_SOURCE_DIR}/runtime/src/platform/threads_posix.cpp)
target_include_directories(nvn_cmdq_ring_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
# The demo title with the worker off and on.
qorn_add_test(NAME nvn_cmdq_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmdq_title_test.cpp LABELS title TIMEOUT 300)
add_dependencies(nvn_cmdq_title_test demo_title)
target_compile_definitions(nvn_cmdq_title_test PRIVATE
  DEMO_TITLE="$<TARGET_FILE:demo_title>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>")
