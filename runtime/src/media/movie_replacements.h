#pragma once
// Host replacements of the game's movie library and video decoder.
#include <atomic>

namespace zelk {

// Each runs its registration once per process.
void install_movie_replacements();
void install_video_decoder_replacements();
void log_vcodec_note();
// Set once the video-decoder replacements are installed.
extern std::atomic<bool> video_decoder_replaced;

} // namespace zelk
