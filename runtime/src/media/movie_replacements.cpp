// Empty stage: no movie or video-decoder function is replaced yet.
#include "media/movie_replacements.h"

#include "core/log.h"

#include <mutex>

namespace zelk {

void install_movie_replacements() {
    static std::once_flag once;
    std::call_once(once, [] { log_message(LOG_DEBUG, "movie", "movie-library replacements: empty stage"); });
}

void install_video_decoder_replacements() {
    static std::once_flag once;
    std::call_once(once, [] { log_message(LOG_DEBUG, "movie", "video-decoder replacements: empty stage"); });
}

void log_vcodec_note() { log_message(LOG_DEBUG, "movie", "video codec: empty stage (no decoder built in)"); }

} // namespace zelk
