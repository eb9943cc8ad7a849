# The host sinks, the renderer's output device, the audio-out and audio-in streams. The sink
# and device units reserve no guest memory; the stream tests talk IPC through guest memory and
# run without sanitizers. The PulseAudio tests start a private daemon of their own.
qorn_add_test(NAME audio_sinks_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sinks_test.cpp)
qorn_add_test(NAME audio_device_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_test.cpp)

# Both openers at once, with the sinks' own sources built under each sanitizer.
set(QORN_AUDIO_SAN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/openers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_fake_config.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/audio/host_audio_sink.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/audio/sink_binding.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/audio/sink_stats.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/audio/null_sink.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/audio/paced_sink.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/audio/wav_tee_sink.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/audio/wav_writer.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/audio/pulse_sink.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/audio/output_settings.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/hid/focus_mute.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/services/audren/host_audio_device.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/core/log.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/core/metrics.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/platform/clock_posix.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/platform/process.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/platform/process_posix.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/platform/thread_info.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/platform/thread_info_posix.cpp
  ${PROJECT_SOURCE_DIR}/runtime/src/platform/dynlib_posix.cpp)
foreach(san thread address)
  qorn_add_test(NAME audio_openers_${san}_test SOURCES ${QORN_AUDIO_SAN_SOURCES} NO_GUEST_LIB SANITIZE ${san})
  target_include_directories(audio_openers_${san}_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
  target_link_libraries(audio_openers_${san}_test PRIVATE ${CMAKE_DL_LIBS})
endforeach()

# The PulseAudio sink against a private daemon (pulseaudio, pactl, parec) measured by sox.
qorn_add_test(NAME audio_pulse_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pulse_test.cpp TIMEOUT 120)

# The streams through real IPC (message areas and buffers in guest memory).
qorn_add_test(NAME audio_streams_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/streams_test.cpp)

# The demo title's audio part, run whole.
qorn_add_test(NAME audio_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/title_test.cpp LABELS title TIMEOUT 180)
add_dependencies(audio_title_test demo_title)
target_compile_definitions(audio_title_test PRIVATE
  DEMO_TITLE="$<TARGET_FILE:demo_title>" DEMO_RUN_DIR="$<TARGET_FILE_DIR:demo_title>"
  RENDERER_WAV_CHECK="${CMAKE_CURRENT_LIST_DIR}/renderer_wav_check.py")
