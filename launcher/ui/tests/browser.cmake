# The launcher page's tests in Node: the string tables, and the page in
# Debian's Chromium driven by playwright-core against the launcher's bridge.
# Screenshots of each state land in <build>/launcher/browser-shots.
if(NOT QORN_BUILD_TESTS)
  return()
endif()
find_program(TERVALIS_NODE node)
set(page_ui_dir ${CMAKE_CURRENT_LIST_DIR}/..)
if(NOT TERVALIS_NODE OR NOT EXISTS ${page_ui_dir}/node_modules/playwright-core/package.json)
  message(STATUS "Tervalis-launcher: node or launcher/ui/node_modules missing, the page tests are not registered")
  return()
endif()

foreach(t strings rules game_art screen_text)
  add_test(NAME launcher_page_${t}_test
    COMMAND ${TERVALIS_NODE} --test ${CMAKE_CURRENT_LIST_DIR}/${t}.test.mjs
    WORKING_DIRECTORY ${page_ui_dir})
  set_tests_properties(launcher_page_${t}_test PROPERTIES LABELS unit TIMEOUT 60)
endforeach()
foreach(t browser settings_page mods_page play_setup_page about_page chinese_walk)
  add_test(NAME launcher_page_${t}_test
    COMMAND ${TERVALIS_NODE} --test ${CMAKE_CURRENT_LIST_DIR}/${t}.test.mjs
    WORKING_DIRECTORY ${page_ui_dir})
  # Above the tests' own patience (page_support.mjs), which a loaded machine may need.
  set_tests_properties(launcher_page_${t}_test PROPERTIES LABELS unit TIMEOUT 300
    ENVIRONMENT "TERVALIS_LAUNCHER_EXE=$<TARGET_FILE:Tervalis-launcher>;TERVALIS_SHOT_DIR=${CMAKE_CURRENT_BINARY_DIR}/browser-shots;TERVALIS_STANDIN=${PROJECT_SOURCE_DIR}/tools/setup_standin/standin.py;TERVALIS_NUP_PACK=$<TARGET_FILE:nup_pack_tool>")
endforeach()
