# The watchdog's freeze report and trigger-file thread dumps, the kernel wait-list text, and the
# memory-limit watch (its stop with exit code 3 in a child process).
qorn_add_test(NAME diag_watchdog_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/watchdog_test.cpp)
qorn_add_test(NAME diag_memory_watch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_watch_test.cpp)
# The end-of-run summary's lines and finish_runtime's one pass.
qorn_add_test(NAME diag_run_summary_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_summary_test.cpp)
# The sampling profiler: a spinning and a waiting thread in known functions, the folded file.
qorn_add_test(NAME diag_sampling_profiler_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampling_profiler_test.cpp)
# The soak sampler's JSON lines (read back by jq) and its start and stop rules.
qorn_add_test(NAME diag_soak_sampler_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/soak_sampler_test.cpp)
# The hitch log's summaries and spike reports, the frame-time report and scene timing.
qorn_add_test(NAME diag_hitch_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hitch_log_test.cpp)
qorn_add_test(NAME diag_profile_writer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/profile_writer_test.cpp)
