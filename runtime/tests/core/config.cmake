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
# The store's first accesses from several threads under ThreadSanitizer, with the store itself
# uninstrumented from the static library as every other room's ThreadSanitizer test takes it.
qorn_add_test(NAME config_first_reads_tsan_test SANITIZE thread PREFIX "Tsan."
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_first_reads_tsan_test.cpp)
target_include_directories(config_first_reads_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
