# The render-size listener of dynamic resolution on real guest memory: the six render
# configurations, the game's settings-changed byte and the log line.
qorn_add_test(NAME port_render_size_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_size_test.cpp)
# Ultrawide hooks on guest memory: the 2560x1080 geometry, exact patterns, panes, 2D effects and
# the skip groups.
qorn_add_test(NAME port_ultrawide_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ultrawide_test.cpp)
# Graphics detail edits on MessagePack fixtures from python3-msgpack, decoded again by it.
qorn_add_test(NAME port_graphics_detail_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/graphics_detail_test.cpp)
target_compile_definitions(port_graphics_detail_test PRIVATE MSGPACK_TOOL="${CMAKE_CURRENT_LIST_DIR}/data/msgpack_fixtures.py")
# Hub NPC limits at their sites, and the file cache budget's rule and watch thread.
qorn_add_test(NAME port_npc_cache_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/npc_cache_test.cpp)
# The typewriter probe's write watch on a guest heap page, its caller table and report rule.
qorn_add_test(NAME port_tw_probe_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tw_probe_test.cpp)
# The legacy INI migration in a scratch folder, against the expected file by diff.
qorn_add_test(NAME port_migration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/migration_test.cpp)
target_compile_definitions(port_migration_test PRIVATE MIGRATION_DATA="${CMAKE_CURRENT_LIST_DIR}/data/migration")
