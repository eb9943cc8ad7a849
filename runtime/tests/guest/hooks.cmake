# Hooks and hook sites, SDK replacements, title metadata, unmapped accesses and the write watch.
# The registry, the ".sites" reader and the title record touch no guest memory except the one
# page a trace test maps, so they run without a checker that reserves shadow over it.
qorn_add_test(NAME guest_hooks_registry_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hooks_registry_test.cpp)
qorn_add_test(NAME guest_title_info_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/title_info_test.cpp
              SANITIZE address;undefined)
