# The recording entry points called through their thunks: every record they write, decoded, with
# its charge; the clamps; the accounting through the entry points; first binds and prefetch.
qorn_add_test(NAME nvn_recording_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_test.cpp)
# Finalize of the last reference with the recording sources instrumented by AddressSanitizer.
set(nvn_record_src ${PROJECT_SOURCE_DIR}/runtime/src/gfx/nvn/record)
set(nvn_api_src ${PROJECT_SOURCE_DIR}/runtime/src/gfx/nvn/api)
qorn_add_test(NAME nvn_finalize_asan_test SANITIZE address;undefined
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/finalize_asan_test.cpp ${nvn_api_src}/cmd_list.cpp
                      ${nvn_record_src}/cmd_writers.cpp ${nvn_record_src}/command_buffer.cpp
                      ${nvn_record_src}/command_memory.cpp ${nvn_api_src}/command_handles.cpp
                      ${nvn_api_src}/nvn_object.cpp)
target_include_directories(nvn_finalize_asan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
# Eight recording threads, copiers and a submitter through the thunks, plain and under
# ThreadSanitizer with the recording and entry-point sources built instrumented into the test.
set(nvn_recording_tsan_sources ${nvn_api_src}/cmd_list.cpp ${nvn_record_src}/cmd_writers.cpp ${nvn_record_src}/cmd_decode.cpp
    ${nvn_record_src}/command_buffer.cpp ${nvn_record_src}/command_memory.cpp ${nvn_api_src}/command_handles.cpp
    ${nvn_record_src}/recording_procs.cpp ${nvn_record_src}/recording_state_procs.cpp ${nvn_record_src}/recording_work_procs.cpp
    ${nvn_record_src}/texture_prefetch.cpp ${nvn_api_src}/nvn_object.cpp)
qorn_add_test(NAME nvn_recording_stress_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_stress_test.cpp)
qorn_add_test(NAME nvn_recording_stress_tsan_test SANITIZE thread TIMEOUT 300
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_stress_test.cpp ${nvn_recording_tsan_sources})
target_include_directories(nvn_recording_stress_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
