# The movie title's two builds through the real entry path (a whole-process run each), what
# they received compared with ffmpeg's own decode of their clips.
find_program(MOVIE_FFMPEG ffmpeg) # samples/movie is built when ffmpeg is there
if(NOT WIN32 AND MOVIE_FFMPEG)
  qorn_add_test(NAME movie_title_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/movie_title_test.cpp ${CMAKE_CURRENT_LIST_DIR}/av1_clips.cpp
                LABELS title TIMEOUT 300)
  add_dependencies(movie_title_test movie_title_av1 movie_title_mp4)
  target_compile_definitions(movie_title_test PRIVATE
    MOVIE_TITLE_AV1="$<TARGET_FILE:movie_title_av1>" MOVIE_TITLE_MP4="$<TARGET_FILE:movie_title_mp4>")
endif()
