# Command lists: stream, writers and decoder (against a Python decoder of the record table),
# command-memory accounting, the handle registry, initialisers, samplers and the draw probe.
qorn_add_test(NAME nvn_cmdlist_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmdlist_test.cpp)
