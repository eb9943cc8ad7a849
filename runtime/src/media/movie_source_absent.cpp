// The movie source reader of a build without FFmpeg (the Windows cross build): every open
// fails with one warning, so the game sees a movie that cannot be opened.
#include "media/movie_source.h"

#include "core/log.h"

#include <mutex>

namespace zelk::media {

struct MovieSource::State {};

MovieSource::MovieSource() = default;
MovieSource::~MovieSource() = default;

bool MovieSource::open(const uint8_t*, size_t, uint32_t) {
    static std::once_flag once;
    std::call_once(once, [] {
        log_message(LOG_WARN, "movie", "this build has no movie source reader (FFmpeg): movies cannot play");
    });
    return false;
}

int MovieSource::select_track(int) {
    return 0x100B;
}
int MovieSource::read_sample(int, uint32_t* flags, int64_t* time_100ns, SampleRef* sample) {
    *flags = kSampleError;
    *time_100ns = 0;
    sample->reset();
    return -1;
}
int MovieSource::set_position(int64_t) {
    return -1;
}

const char* mime_for_codec(int kind, int) {
    return kind == kTrackAudio   ? "audio/unknown"
           : kind == kTrackVideo ? "video/unknown"
                                 : "application/octet-stream";
}

} // namespace zelk::media
