# Command lists: stream, writers and decoder (against a Python decoder of the record table),
# command-memory accounting, the handle registry, initialisers, samplers and the draw probe.
qorn_add_test(NAME nvn_cmdlist_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmdlist_test.cpp)
# Recording threads and copying threads over one registry, also under ThreadSanitizer with the
# recording sources built instrumented into the test in place of the library's copies.
set(nvn_record_src ${PROJECT_SOURCE_DIR}/runtime/src/gfx/nvn/record)
set(nvn_api_src ${PROJECT_SOURCE_DIR}/runtime/src/gfx/nvn/api)
qorn_add_test(NAME nvn_cmdlist_stress_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmdlist_stress_test.cpp)
qorn_add_test(NAME nvn_cmdlist_stress_tsan_test SANITIZE thread TIMEOUT 300
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmdlist_stress_test.cpp ${nvn_api_src}/cmd_list.cpp
                      ${nvn_record_src}/cmd_writers.cpp ${nvn_record_src}/cmd_decode.cpp ${nvn_record_src}/command_buffer.cpp
                      ${nvn_record_src}/command_memory.cpp ${nvn_api_src}/command_handles.cpp
                      ${nvn_api_src}/nvn_object.cpp)
target_include_directories(nvn_cmdlist_stress_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
# The demo title's command-list part, run whole.
qorn_add_test(NAME nvn_cmdlist_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmdlist_title_test.cpp LABELS title TIMEOUT 180)
add_dependencies(nvn_cmdlist_title_test demo_title)
target_compile_definitions(nvn_cmdlist_title_test PRIVATE
  DEMO_TITLE="$<TARGET_FILE:demo_title>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>")
