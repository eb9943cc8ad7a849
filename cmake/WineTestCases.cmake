# Read by CTest for each test program of the Windows build: lists the program's cases under
# Wine and adds one test per case, run through the build's wine-run script (each case in a
# process of its own, as on Linux). Set by the including file: _exe, _name, _labels, _dir,
# _wine_run.
execute_process(COMMAND "${_wine_run}" "${_exe}" --gtest_list_tests
  WORKING_DIRECTORY "${_dir}" OUTPUT_VARIABLE _out RESULT_VARIABLE _rc TIMEOUT 120)
if(NOT _rc EQUAL 0)
  # A program that cannot even list its cases still shows up, and fails.
  add_test("${_name}" "${_wine_run}" "${_exe}")
  set_tests_properties("${_name}" PROPERTIES LABELS "${_labels}" FIXTURES_REQUIRED wine_prefix)
  return()
endif()
string(REPLACE "\r" "" _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")
set(_suite "")
foreach(_line IN LISTS _lines)
  string(REGEX REPLACE "#.*" "" _line "${_line}")
  if(_line MATCHES "^([A-Za-z_0-9/]+\\.)[ \t]*$")
    set(_suite "${CMAKE_MATCH_1}")
  elseif(_line MATCHES "^  ([A-Za-z_0-9/]+)[ \t]*$" AND NOT _suite STREQUAL "")
    set(_case "${_suite}${CMAKE_MATCH_1}")
    if(_case MATCHES "DISABLED_")
      continue()
    endif()
    add_test("${_case}" "${_wine_run}" "${_exe}" "--gtest_filter=${_case}")
    set_tests_properties("${_case}" PROPERTIES LABELS "${_labels}" TIMEOUT 300 WORKING_DIRECTORY "${_dir}"
      FIXTURES_REQUIRED wine_prefix ENVIRONMENT "QORN_NO_MSGBOX=1" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endif()
endforeach()
