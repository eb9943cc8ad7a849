# The game clock: [time] settings, the published step and the guest tick frequency.
qorn_add_test(NAME clock_test SOURCES clock_test.cpp)
# The gameplay frame rate, the smooth step and the frame-rate fixes on guest memory through the
# hook registry's site exports.
qorn_add_test(NAME port_frame_rate_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_rate_test.cpp)
# The game step clock's pacing, smoother and site bodies on a replacement time source.
qorn_add_test(NAME port_step_clock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/step_clock_test.cpp)
