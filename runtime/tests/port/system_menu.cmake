# The System menu's quit flow: the cursor-call search over words assembled by llvm-mc.
qorn_add_test(NAME port_quit_cursor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/quit_cursor_test.cpp)
# The fixture title's menu sequence and its mismatch variant, through qorn_rt_main.
if(NOT WIN32)
  qorn_add_test(NAME port_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/port_title_test.cpp LABELS title TIMEOUT 300)
  add_dependencies(port_title_test port_title)
  target_compile_definitions(port_title_test PRIVATE
    PORT_TITLE="$<TARGET_FILE:port_title>" PORT_RUN_DIR="$<TARGET_FILE_DIR:port_title>")
endif()
# The quit message added to the game's message files, against a Python writer and the zstd tool.
qorn_add_test(NAME port_msg_patch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/msg_patch_test.cpp)
target_compile_definitions(port_msg_patch_test PRIVATE MSBT_TOOL="${CMAKE_CURRENT_LIST_DIR}/data/msbt_tool.py")
# The Options screen's report-window pattern (against llvm-objdump), the pick-list guard's clock
# rules and the tab-label strings.
qorn_add_test(NAME port_options_screen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/options_screen_test.cpp)
# The title-screen save slots: chapter labels, the second A of a Load row, help texts.
qorn_add_test(NAME port_title_save_slots_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/title_save_slots_test.cpp)
# The game pointer: picture mapping, the mouse block's active rule, the movement trace.
qorn_add_test(NAME port_game_pointer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/game_pointer_test.cpp)
# The prompt glyph names: padmap, label layout, dots, keyboard bindings, pager D-pad.
qorn_add_test(NAME port_prompt_glyph_names_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/prompt_glyph_names_test.cpp)
# The prompt fonts against a Python BFFNT writer and BC4 decoder, compressed by the zstd tool.
qorn_add_test(NAME port_prompt_font_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/prompt_font_test.cpp)
target_compile_definitions(port_prompt_font_test PRIVATE BFFNT_TOOL="${CMAKE_CURRENT_LIST_DIR}/data/bffnt_tool.py")
# Prompt glyph drawing and the cell writes through a texture in memory.
qorn_add_test(NAME port_prompt_glyph_draw_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/prompt_glyph_draw_test.cpp)
target_compile_definitions(port_prompt_glyph_draw_test PRIVATE BFFNT_TOOL="${CMAKE_CURRENT_LIST_DIR}/data/bffnt_tool.py")
# The glyph patch's texture access over the texture registry, against the texture untiler.
qorn_add_test(NAME port_glyph_textures_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/glyph_textures_test.cpp)
# BC4: our decoder and encoder against lavapipe's sampling of a BC4 image (glslangValidator shader).
qorn_test_shader(bc4_fetch_spv bc4_fetch)
qorn_add_test(NAME port_bc4_lavapipe_test
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/bc4_lavapipe_test.cpp ${PROJECT_SOURCE_DIR}/runtime/tests/support/gpu_harness.cpp ${bc4_fetch_spv}
              TIMEOUT 120)
target_compile_definitions(port_bc4_lavapipe_test PRIVATE BC4_FETCH_SPV="${bc4_fetch_spv}")
