# Configuration store, settings writer and checks, play-settings value lists. None of these
# reserve guest memory, so they also run under AddressSanitizer and UBSan.
qorn_add_test(NAME config_getters_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_getters_test.cpp
  SANITIZE address undefined)
qorn_add_test(NAME config_settings_file_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_settings_file_test.cpp
  SANITIZE address undefined)
qorn_add_test(NAME config_value_lists_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_value_lists_test.cpp)
