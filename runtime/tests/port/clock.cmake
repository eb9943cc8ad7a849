# The game clock: [time] settings, the published step and the guest tick frequency.
qorn_add_test(NAME clock_test SOURCES clock_test.cpp)
