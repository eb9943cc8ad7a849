# The DLSS answers: the upscaler settings and choice (no device); the temporal upscaler and the
# input conversion on lavapipe against a numpy reference (validation and synchronization
# validation on); NVN DLSS networks, their recorded evaluations replayed into game textures.
qorn_add_test(NAME upscale_upscaler_settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/upscaler_settings_test.cpp)
qorn_add_test(NAME upscale_upscale_pass_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/upscale_pass_test.cpp TIMEOUT 120)
target_compile_definitions(upscale_upscale_pass_test PRIVATE TAAU_REFERENCE_PY="${CMAKE_CURRENT_LIST_DIR}/taau_reference.py")
qorn_add_test(NAME upscale_dlss_replay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dlss_replay_test.cpp TIMEOUT 120)
# The scene's temporal upscaling: camera analysis on built matrices, jitter phases, near and far
# planes; the input pass's motion on lavapipe against the analytic reprojection of a camera move.
qorn_add_test(NAME upscale_scene_temporal_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_temporal_test.cpp TIMEOUT 120)
# The Streamline double: a library under the interposer's file name that records every call.
add_library(sl_interposer_double SHARED ${CMAKE_CURRENT_LIST_DIR}/doubles/sl_interposer.c)
target_include_directories(sl_interposer_double PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
set_target_properties(sl_interposer_double PROPERTIES OUTPUT_NAME "sl.interposer" PREFIX "" SUFFIX ".dll"
  C_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/doubles)
# Streamline loading and the DLSS back end over the double, the device made through it.
qorn_add_test(NAME upscale_streamline_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/streamline_test.cpp TIMEOUT 120)
add_dependencies(upscale_streamline_test sl_interposer_double)
target_compile_definitions(upscale_streamline_test PRIVATE SL_DOUBLE="$<TARGET_FILE:sl_interposer_double>")
# FSR 3 frame-generation dumps on lavapipe: slots, files, colour order, a picture that grew.
qorn_add_test(NAME upscale_frame_gen_dumps_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_gen_dumps_test.cpp TIMEOUT 120)
# Frame generation around the present: vsync table, letterbox, state codes, switching, the
# HUD-less rules; the capture copy of an sRGB target on lavapipe.
qorn_add_test(NAME upscale_frame_gen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_gen_test.cpp TIMEOUT 120)
# The input regions of an evaluation and the start values of a network's cache (no device).
qorn_add_test(NAME upscale_evaluation_utils_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/evaluation_utils_test.cpp)
# Frame generation at a game present on lavapipe (headless renderer): the HUD-less hand-off drawn
# like the picture, the letterboxed rectangle and held frames.
qorn_add_test(NAME upscale_present_frame_gen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/present_frame_gen_test.cpp TIMEOUT 120)
