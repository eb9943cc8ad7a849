#pragma once
// Host replacements of the game's movie library and video decoder.
namespace zelk {

// Each runs its registration once per process; the video decoder's sets
// video_decoder_replaced (guest/sdk_replacements.h) when it replaces the movie functions.
void install_movie_replacements();
void install_video_decoder_replacements();
void log_vcodec_note();

} // namespace zelk
