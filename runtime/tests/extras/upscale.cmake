# The DLSS answers: the upscaler settings and choice (no device); the temporal upscaler and the
# input conversion on lavapipe against a numpy reference (validation and synchronization
# validation on); NVN DLSS networks, their recorded evaluations replayed into game textures.
qorn_add_test(NAME extras_upscaler_settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/upscaler_settings_test.cpp)
qorn_add_test(NAME extras_upscale_pass_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/upscale_pass_test.cpp TIMEOUT 120)
target_compile_definitions(extras_upscale_pass_test PRIVATE TAAU_REFERENCE_PY="${CMAKE_CURRENT_LIST_DIR}/taau_reference.py")
qorn_add_test(NAME extras_dlss_replay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dlss_replay_test.cpp TIMEOUT 120)
# The scene's temporal upscaling: camera analysis on built matrices, jitter phases, near and far
# planes; the input pass's motion on lavapipe against the analytic reprojection of a camera move.
qorn_add_test(NAME extras_scene_temporal_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_temporal_test.cpp TIMEOUT 120)
