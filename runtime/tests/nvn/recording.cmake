# The recording entry points called through their thunks: every record they write, decoded, with
# its charge; the clamps; the accounting through the entry points; first binds and prefetch.
qorn_add_test(NAME nvn_recording_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_test.cpp)
