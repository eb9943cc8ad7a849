# Runtime entry and start-up order, processor check, command line and boot automation. Exit
# codes and fatal texts are checked on entry_probe, a small executable built like a game
# executable (it links the shared runtime and calls qorn_rt_main), run as a child process.
# The child runs reserve guest memory, so none of these tests runs under AddressSanitizer.
add_executable(entry_probe ${CMAKE_CURRENT_LIST_DIR}/entry_probe.cpp)
qorn_warnings(entry_probe)
target_link_libraries(entry_probe PRIVATE qorn_rt)

qorn_add_test(NAME entry_child_test SOURCES entry_child_test.cpp)
add_dependencies(entry_child_test entry_probe qorn_rt)
target_compile_definitions(entry_child_test PRIVATE
  ENTRY_PROBE="$<TARGET_FILE:entry_probe>" QORN_RT_LIBRARY="$<TARGET_FILE:qorn_rt>")

qorn_add_test(NAME entry_startup_test SOURCES entry_startup_test.cpp)
qorn_add_test(NAME cpu_check_test SOURCES cpu_check_test.cpp)
qorn_add_test(NAME cmdline_test SOURCES cmdline_test.cpp cmdline_boot_test.cpp)

# The demo title run as the README's main command runs it, in a copy of its run folder.
qorn_add_test(NAME entry_demo_test SOURCES entry_demo_test.cpp LABELS title TIMEOUT 180)
add_dependencies(entry_demo_test demo_title)
target_compile_definitions(entry_demo_test PRIVATE
  DEMO_TITLE="$<TARGET_FILE:demo_title>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>")

# The runtime loaded late: a program that does not link it dlopens libqorn_rt.so and the demo
# title's module, and runs the title through it (the library's initial-exec TLS must fit the
# room glibc leaves for late loads).
add_executable(late_load_probe ${CMAKE_CURRENT_LIST_DIR}/late_load_probe.cpp)
qorn_warnings(late_load_probe)
target_link_libraries(late_load_probe PRIVATE ${CMAKE_DL_LIBS})
qorn_add_test(NAME entry_late_load_test SOURCES entry_late_load_test.cpp LABELS title TIMEOUT 180)
add_dependencies(entry_late_load_test late_load_probe demo_title_module qorn_rt demo_title)
target_compile_definitions(entry_late_load_test PRIVATE
  LATE_LOAD_PROBE="$<TARGET_FILE:late_load_probe>" QORN_RT_LIBRARY="$<TARGET_FILE:qorn_rt>"
  DEMO_TITLE_MODULE="$<TARGET_FILE:demo_title_module>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>")
