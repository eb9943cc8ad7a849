# Host scheduling policy, starvation guard and the kernel reports. None of these reserve guest
# memory; the live-thread tests change affinities and priorities of their own process only.
add_executable(sched_slot_probe ${CMAKE_CURRENT_LIST_DIR}/slot_probe.cpp)
target_link_libraries(sched_slot_probe PRIVATE qorn_static)
qorn_warnings(sched_slot_probe)

qorn_add_test(NAME sched_topology_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sched_topology_test.cpp
  SANITIZE address undefined)
qorn_add_test(NAME sched_policy_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sched_policy_test.cpp)
qorn_add_test(NAME sched_slots_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sched_slots_test.cpp TIMEOUT 60)
add_dependencies(sched_slots_test sched_slot_probe)
target_compile_definitions(sched_slots_test PRIVATE SLOT_PROBE="$<TARGET_FILE:sched_slot_probe>")
qorn_add_test(NAME sched_starvation_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sched_starvation_test.cpp TIMEOUT 60)
target_compile_definitions(sched_starvation_test PRIVATE
  SCHED_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
qorn_add_test(NAME sched_reports_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sched_reports_test.cpp)
# The same cases plus the demo title beside a slot holder (the title label: whole-process runs,
# two of the demo, as long as the other tests of two demo runs may take on a loaded machine).
qorn_add_test(NAME sched_demo_slots_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sched_slots_test.cpp LABELS title TIMEOUT 300)
add_dependencies(sched_demo_slots_test sched_slot_probe demo_title)
target_compile_definitions(sched_demo_slots_test PRIVATE SLOT_PROBE="$<TARGET_FILE:sched_slot_probe>"
  DEMO_TITLE="$<TARGET_FILE:demo_title>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>")
