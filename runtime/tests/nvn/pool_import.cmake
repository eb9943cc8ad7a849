# Pool imports over a real guest heap on lavapipe (validation and synchronization validation).
qorn_add_test(NAME nvn_pool_import_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool_import_test.cpp TIMEOUT 180)
