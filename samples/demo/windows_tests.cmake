# The demo title under Wine (label windows): the same headless run as on Linux, the same
# "demo: ..." lines and exit code 0, a log with CRLF line ends, and the same fatal text and
# exit code when a module file is missing, the exit code taken from the guest's X0 and the
# [boot] deadline on a guest that never returns, the title's settings reaching the guest and
# the file check failing without the mod, and the window the build cannot make without SDL2
# (tools/wine-demo-check.sh).
if(QORN_BUILD_TESTS AND QORN_WINE)
  foreach(mode full missing exitcode deadline settings nomod window)
    set(name Windows.DemoTitleUnderWine_${mode})
    add_test(NAME ${name}
      COMMAND ${PROJECT_SOURCE_DIR}/tools/wine-demo-check.sh ${PROJECT_BINARY_DIR}/wine-run
              ${CMAKE_CURRENT_BINARY_DIR} ${mode})
    # One at a time: two xvfb-run -a started together may pick the same display.
    set_tests_properties(${name} PROPERTIES LABELS windows TIMEOUT 300 FIXTURES_REQUIRED wine_prefix
      RESOURCE_LOCK xvfb)
  endforeach()
endif()
