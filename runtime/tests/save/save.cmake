# Save data: the journaled volume, its crash consistency under real SIGKILLs, and save slots.
# The volume and slot tests reserve no guest memory and also run under AddressSanitizer and
# UBSan; the crash test forks children and kills them, and runs unsanitised.
qorn_add_test(NAME save_volume_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/save_volume_test.cpp
  SANITIZE address undefined)
qorn_string_concat_restrict(${CMAKE_CURRENT_LIST_DIR}/save_volume_test.cpp)
# The record's checksum and flushes (the latter seen by strace), its damage, and the commit's
# answer when the host refuses a step (renames refused by the test's own renameat).
qorn_add_test(NAME save_commit_record_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/save_commit_record_test.cpp)
qorn_string_concat_restrict(${CMAKE_CURRENT_LIST_DIR}/save_commit_record_test.cpp)
# 60 kills in the default run (a few seconds); the full 500 under the slow label.
qorn_add_test(NAME save_crash_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/save_crash_test.cpp
  TIMEOUT 120)
qorn_add_test(NAME save_crash_soak_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/save_crash_test.cpp
  LABELS slow
  TIMEOUT 900)
target_compile_definitions(save_crash_soak_test PRIVATE SAVE_CRASH_KILLS=500
  SAVE_CRASH_NAME=FiveHundredKillsEachLeaveTheLastCommittedSetOrTheOneBefore)
qorn_add_test(NAME save_slots_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/save_slots_test.cpp
  SANITIZE address undefined)
qorn_add_test(NAME save_data_fs_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/save_data_fs_test.cpp)
qorn_string_concat_restrict(${CMAKE_CURRENT_LIST_DIR}/save_data_fs_test.cpp)
