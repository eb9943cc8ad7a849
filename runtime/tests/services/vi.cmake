# The display services over real IPC (guest memory: no sanitizers).
qorn_add_test(NAME services_vi_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vi_test.cpp)
