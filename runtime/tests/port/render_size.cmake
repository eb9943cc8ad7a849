# The render-size listener of dynamic resolution on real guest memory: the six render
# configurations, the game's settings-changed byte and the log line.
qorn_add_test(NAME port_render_size_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_size_test.cpp)
