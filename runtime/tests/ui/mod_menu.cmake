# The mod menu inside the game over a real mods folder, its mod.ini read back by Python.
qorn_add_test(NAME ui_mod_menu_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mod_menu_test.cpp)
