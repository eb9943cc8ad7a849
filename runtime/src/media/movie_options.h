#pragma once
// The [media] options of the movie replacements, read once at start-up, and the media counters
// the gauges and the frame-step statistics read.
#include <atomic>
#include <cstdint>
#include <string>

namespace zelk::media {

struct MovieOptions {
    bool movie_log = false;
    bool movie_lookahead = true;
    bool movie_preroll = true;
    bool movie_async_close = true;
};

struct VideoDecoderOptions {
    bool skip = false;
    bool log = false;
    int32_t threads = 4;       // dav1d worker threads, 1..16
    int32_t frame_delay = 0;   // 0..16, 0 lets dav1d choose
    int64_t decode_ahead = 30; // 4..120 pictures held ahead of the game
    bool movie_clock = false;
    int32_t priority = 1; // Windows scale: 0 normal, 1 above normal, 2 highest
};

// Process-wide; written once by the installers, read afterwards.
MovieOptions& movie_options();
VideoDecoderOptions& video_decoder_options();

// The automatic dav1d thread count for n logical processors.
int32_t automatic_decoder_threads(int n);
// The options from [media] for a machine with n logical processors; a priority text that is
// none of the known ones gives above normal and *priority_warning (when given) is set.
VideoDecoderOptions read_video_decoder_options(int n, bool* priority_warning = nullptr);
MovieOptions read_movie_options();
// "normal", "above normal" or "highest".
const char* priority_text(int32_t priority);

// The nine media counters, in the order the frame-step statistics read them.
enum MediaCounter : int {
    kExtractorsCreated,
    kExtractorsDestroyed,
    kDecodersCreated,
    kDecodersDestroyed,
    kVideoFramesCopied,
    kAudioBlocksCopied,
    kAudioBytesCopied,
    kSamplesRead,
    kSampleReadsFailed,
    kMediaCounterCount
};
struct MediaCounters {
    std::atomic<uint64_t> value[kMediaCounterCount] = {};
    void add(MediaCounter c, uint64_t n = 1) { value[c].fetch_add(n, std::memory_order_relaxed); }
    uint64_t get(MediaCounter c) const { return value[c].load(std::memory_order_relaxed); }
};
MediaCounters& media_counters();
// The callers of the frame-step statistics name it so.
inline MediaCounters& movie_counters() {
    return media_counters();
}

} // namespace zelk::media
