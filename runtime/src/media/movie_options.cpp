// [media] options and the media gauges.
#include "media/movie_options.h"

#include "core/config.h"
#include "core/metrics.h"

#include <algorithm>
#include <cctype>

namespace zelk::media {

// Built on the first call, so code that runs during static initialisation can use it. It holds the
// header's defaults until install_movie_hooks assigns the configured options over it.
MovieOptions& movie_options() {
    static MovieOptions o;
    return o;
}

VideoDecoderOptions& video_decoder_options() {
    static VideoDecoderOptions o;
    return o;
}

MediaCounters& media_counters() {
    static MediaCounters c;
    return c;
}

// Below 9 the answer is 4, which covers zero and negative counts, and from 18 it is 8. Between
// them it is half, rounded down: 9 gives 4, 12 gives 6, 17 gives 8.
int32_t automatic_decoder_threads(int n) {
    if (n < 9) return 4;
    if (n >= 18) return 8;
    return n / 2;
}

namespace {

struct PriorityName {
    const char* text;
    int32_t value;
};
constexpr PriorityName kPriorityNames[] = {{"normal", 0}, {"highest", 2}, {"above", 1}, {"above_normal", 1}};

} // namespace

const char* priority_text(int32_t priority) {
    static const char* const names[] = {"normal", "above normal", "highest"};
    return names[std::clamp(priority, 0, 2)];
}

VideoDecoderOptions read_video_decoder_options(int n, bool* priority_warning) {
    VideoDecoderOptions o;
    o.skip = get_string("media", "movies", "host") == "skip";
    o.log = get_bool("media", "video_decoder_log", false);
    int64_t threads = get_int("media", "video_decoder_threads", 0);
    // Zero or less asks for the automatic count. The cap is applied in 64 bits before the cast, so
    // a huge setting becomes 16 instead of wrapping.
    o.threads =
        threads > 0 ? static_cast<int32_t>(std::min<int64_t>(threads, 16)) : automatic_decoder_threads(n);
    o.frame_delay =
        static_cast<int32_t>(std::clamp<int64_t>(get_int("media", "video_decoder_frame_delay", 0), 0, 16));
    int64_t ahead = get_int("media", "video_decode_ahead", 30);
    // Everything under 5, negatives included, becomes 4; 30 stays 30 and 500 becomes 120.
    o.decode_ahead = ahead < 5 ? 4 : std::min<int64_t>(ahead, 120);
    o.movie_clock = get_bool("media", "movie_clock", false);
    std::string p = get_string("media", "video_decoder_priority", "above");
    // Lower-casing lets "Highest" match the table. The unsigned char parameter matters because
    // std::tolower is undefined for negative values.
    std::transform(p.begin(), p.end(), p.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    bool known = false;
    for (const auto& row : kPriorityNames)
        if (p == row.text) {
            o.priority = row.value;
            known = true;
        }
    if (!known) o.priority = 1;
    if (priority_warning) *priority_warning = !known;
    return o;
}

MovieOptions read_movie_options() {
    MovieOptions o;
    o.movie_log = get_bool("media", "movie_log", false);
    o.movie_lookahead = get_bool("media", "movie_lookahead", true);
    o.movie_preroll = get_bool("media", "movie_preroll", true);
    o.movie_async_close = get_bool("media", "movie_async_close", true);
    return o;
}

namespace {

// Signed, so the open gauges can subtract. The two loads of a gauge are not one snapshot, and a
// difference that dips below zero shows as -1, not as a huge unsigned number.
int64_t counter(MediaCounter c) {
    return static_cast<int64_t>(media_counters().get(c));
}

// The gauges of the decoder side; the extractor gauges read zero while no extractor exists.
const bool g_gauges_registered = [] {
    register_gauge("media.extractors_open",
                   [] { return counter(kExtractorsCreated) - counter(kExtractorsDestroyed); });
    register_gauge("media.decoders_open",
                   [] { return counter(kDecodersCreated) - counter(kDecodersDestroyed); });
    register_gauge("media.video_frames", [] { return counter(kVideoFramesCopied); });
    register_gauge("media.audio_blocks", [] { return counter(kAudioBlocksCopied); });
    register_gauge("media.samples_read", [] { return counter(kSamplesRead); });
    register_gauge("media.read_errors", [] { return counter(kSampleReadsFailed); });
    return true;
}();

} // namespace

} // namespace zelk::media
