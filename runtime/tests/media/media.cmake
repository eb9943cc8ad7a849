# Movies: the [media] options, the replacement tables, and AV1 through dav1d checked against
# ffmpeg's own libaom decode of clips ffmpeg encodes at test time.
qorn_add_test(NAME movie_options_test SOURCES movie_options_test.cpp)
qorn_add_test(NAME video_decoder_test SOURCES video_decoder_test.cpp av1_clips.cpp)
qorn_add_test(NAME movie_source_test SOURCES movie_source_test.cpp)
qorn_add_test(NAME video_decoder_hle_test SOURCES video_decoder_hle_test.cpp av1_clips.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz.cmake OPTIONAL)
qorn_add_test(NAME movie_player_test SOURCES movie_player_test.cpp av1_clips.cpp)
