# The Recomp Options rows over a scratch Tervalis.ini, compared with goldens by diff.
qorn_add_test(NAME ui_option_rows_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/option_rows_test.cpp)
target_compile_definitions(ui_option_rows_test PRIVATE GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/data")
