# Frame pacing: the limiter on a fake clock, the fps target table, the frame-rate hooks and the
# low-latency controller. The hooks' display object lives in reserved guest memory.
qorn_add_test(NAME gfx_pacing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pacing_test.cpp)
