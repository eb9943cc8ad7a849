# The display services over real IPC (guest memory: no sanitizers).
qorn_add_test(NAME services_vi_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vi_test.cpp)
# The demo title's display part, run whole.
qorn_add_test(NAME services_vi_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vi_title_test.cpp LABELS title TIMEOUT 180)
add_dependencies(services_vi_title_test demo_title)
target_compile_definitions(services_vi_title_test PRIVATE
  DEMO_TITLE="$<TARGET_FILE:demo_title>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>")
# Plain vsync mode, in an executable of its own (the setting is read once per process).
qorn_add_test(NAME services_vi_plain_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vi_plain_test.cpp)
