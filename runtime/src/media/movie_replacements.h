#pragma once
// Host replacements of the game's movie libraries: the movie:: extractor and decoder (older
// console model) and movie::VideoDecoder with AV1 through dav1d (newer model, AV1 movies).
#include "media/video_decoder_hle.h"

#include <atomic>
#include <cstddef>

namespace zelk {

extern std::atomic<bool> video_decoder_replaced; // guest/sdk_replacements.h

namespace media {

// Set when the VideoDecoder replacements are installed (install_sdk_hooks reads it).
inline std::atomic<bool>& video_decoder_hooks_active = video_decoder_replaced;

// Each runs once per process; start-up calls them in this order before install_sdk_hooks.
void install_movie_hooks();
void note_vp8_vp9_left_out();
void install_video_decoder_hooks();

// The 41 movie:: rows (movie_hle.cpp).
const HostFunctionRow* movie_rows(size_t* count);
// Waits for the extractors still closing beside the game ([media] movie_async_close); the
// run's end calls it.
void join_movie_closes();
// Imports routed for a table: one per row, a second name of a row counting with it.
inline constexpr size_t kVideoDecoderImports = 24;

} // namespace media

// The names start-up calls.
inline void install_movie_replacements() {
    media::install_movie_hooks();
}
inline void install_video_decoder_replacements() {
    media::install_video_decoder_hooks();
}
inline void log_vcodec_note() {
    media::note_vp8_vp9_left_out();
}

} // namespace zelk
