# The game's present feeding the frame accounting (present stamps, spike records' CPU ms).
qorn_add_test(NAME nvn_present_accounting_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/present_accounting_test.cpp TIMEOUT 60)
