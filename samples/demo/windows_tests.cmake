# The demo title under Wine (label windows): the same headless run as on Linux, the same
# "demo: ..." lines and exit code 0. Lavapipe is a Linux Vulkan driver that Wine's Vulkan
# cannot load, so the run leaves NVN out (--no-nvn).
if(QORN_BUILD_TESTS AND QORN_WINE)
  add_test(NAME Windows.DemoTitleRunsUnderWine
    COMMAND ${PROJECT_BINARY_DIR}/wine-run $<TARGET_FILE:demo_title> --headless --no-nvn
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(Windows.DemoTitleRunsUnderWine PROPERTIES LABELS windows TIMEOUT 300
    FIXTURES_REQUIRED wine_prefix ENVIRONMENT "QORN_NO_MSGBOX=1")
endif()
