# Guest call chains through the lifted modules' unwind rows, over a real guest heap.
qorn_add_test(NAME guest_call_chain_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/call_chain_test.cpp)
