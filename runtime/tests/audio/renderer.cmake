# The audio renderer: sizing, updates (built and decoded by audren_layout.py) and the frame
# loop through real IPC; the loop, the processor and the server objects on their own.
qorn_add_test(NAME audio_renderer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/renderer_test.cpp)
target_compile_definitions(audio_renderer_test PRIVATE AUDREN_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}")
qorn_add_test(NAME audio_render_loop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_loop_test.cpp)

# The manager's threads under ThreadSanitizer, from the renderer's and the sinks' own sources.
file(GLOB_RECURSE QORN_AUDREN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/runtime/src/services/audren/*.cpp)
list(REMOVE_ITEM QORN_AUDIO_SAN_SOURCES ${CMAKE_CURRENT_LIST_DIR}/openers_test.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/services/audren/host_audio_device.cpp)
qorn_add_test(NAME audio_renderer_manager_thread_test NO_GUEST_LIB SANITIZE thread
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manager_test.cpp ${QORN_AUDREN_SOURCES} ${QORN_AUDIO_SAN_SOURCES}
    ${PROJECT_SOURCE_DIR}/runtime/src/audio/audio_threads.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/platform/thread_sched_posix.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/platform/thread_stats_posix.cpp)
target_include_directories(audio_renderer_manager_thread_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
target_link_libraries(audio_renderer_manager_thread_test PRIVATE ${CMAKE_DL_LIBS})

# The DSP commands, estimators and generator on small fixtures.
qorn_add_test(NAME audio_dsp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dsp_test.cpp)
target_compile_definitions(audio_dsp_test PRIVATE BIQUAD_CHECK="${CMAKE_CURRENT_LIST_DIR}/biquad_check.py"
  RESAMPLER_CHECK="${CMAKE_CURRENT_LIST_DIR}/resampler_check.py")

# The effect commands; the delay network and the reverberation time are checked in numpy.
qorn_add_test(NAME audio_effects_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/effects_test.cpp)
target_compile_definitions(audio_effects_test PRIVATE EFFECTS_CHECK="${CMAKE_CURRENT_LIST_DIR}/effects_check.py")

# The DSP and effect cases again with the renderer's sources under UndefinedBehaviorSanitizer,
# stopping at the first report (the ADPCM predictor, the estimators' conversions, guest-sized
# lines and rings).
qorn_add_test(NAME audio_dsp_ubsan_test NO_GUEST_LIB SANITIZE undefined PREFIX Ubsan.
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dsp_test.cpp ${CMAKE_CURRENT_LIST_DIR}/effects_test.cpp ${QORN_AUDREN_SOURCES}
    ${QORN_AUDIO_SAN_SOURCES}
    ${PROJECT_SOURCE_DIR}/runtime/src/audio/audio_threads.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/platform/thread_sched_posix.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/platform/thread_stats_posix.cpp)
target_include_directories(audio_dsp_ubsan_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_options(audio_dsp_ubsan_test PRIVATE -fno-sanitize-recover=undefined)
target_link_libraries(audio_dsp_ubsan_test PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(audio_dsp_ubsan_test PRIVATE BIQUAD_CHECK="${CMAKE_CURRENT_LIST_DIR}/biquad_check.py"
  EFFECTS_CHECK="${CMAKE_CURRENT_LIST_DIR}/effects_check.py" RESAMPLER_CHECK="${CMAKE_CURRENT_LIST_DIR}/resampler_check.py")
