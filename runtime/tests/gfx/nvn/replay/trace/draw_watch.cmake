# The uniform-block watch over guest memory (no sanitizer: it reserves the heap).
qorn_add_test(NAME nvn_draw_watch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/draw_watch_test.cpp)
