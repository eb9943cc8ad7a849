# The fault title (samples/faults) run whole: its crash table, the unwind rows its build derived
# against llvm-dwarfdump, and the watching modes (freeze, thread dump, memory limit). Each case
# runs the title in its own folder for a few seconds.
if(NOT WIN32)
  qorn_add_test(NAME diag_faults_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/faults_title_test.cpp LABELS title TIMEOUT 180)
  add_dependencies(diag_faults_title_test faults_title)
  target_include_directories(diag_faults_title_test PRIVATE $<TARGET_PROPERTY:faults_title,INCLUDE_DIRECTORIES>)
  target_compile_definitions(diag_faults_title_test PRIVATE
    FAULTS_TITLE="$<TARGET_FILE:faults_title>" FAULTS_RUN_DIR="$<TARGET_FILE_DIR:faults_title>")
endif()
