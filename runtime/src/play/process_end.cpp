/*
 * Counts frame times in a histogram, turns them into a one-line session summary, and ends the
 * process in a fixed order. record_frame_time_us adds with atomics and takes no lock, while the
 * mutex keeps a reset and a summary apart. end_process saves pending settings, logs the summary,
 * writes the counters and harness result, and then exits without returning.
 */
#include "play/process_end.h"

#include "core/log.h"
#include "diag/run_summary.h"
#include "hid/play_settings_file.h"
#include "platform/process.h"
#include "play/play_runtime.h"
#include "play/play_state.h"
#include "tt/tt_harness.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace zelk::play {
namespace {

constexpr size_t kBuckets = 4000;

struct FrameHistogram {
    std::mutex mutex;
    std::atomic<uint32_t> buckets[kBuckets] = {};
    std::atomic<uint64_t> overflow{0}, longest_us{0}, total_us{0};
};
FrameHistogram& histogram() {
    static auto* h = new FrameHistogram(); // never destroyed: the end of the process reads it
    return *h;
}

double low_time(const FrameHistogram& h, const uint32_t* counts, uint64_t frames, double fraction,
                double longest) {
    uint64_t target = static_cast<uint64_t>(std::ceil(fraction * double(frames)));
    uint64_t sum = 0;
    for (size_t j = 0; j < kBuckets; ++j) {
        sum += counts[j];
        if (sum >= target) return std::min(0.25 * double(j + 1), longest);
    }
    (void)h;
    return longest;
}

} // namespace

void record_frame_time_us(uint64_t us) {
    FrameHistogram& h = histogram();
    // Quarter milliseconds, rounded down: 16667 us gives bucket 66, which covers 16.5 up to 16.75
    // ms. From 1000000 us on the index is 4000 and the frame goes to overflow.
    uint64_t bucket = us * 4 / 1000;
    if (bucket < kBuckets)
        h.buckets[bucket].fetch_add(1);
    else
        h.overflow.fetch_add(1);
    uint64_t prev = h.longest_us.load();
    // A failed exchange reloads prev, so the loop ends once this value is stored or another thread
    // has stored one at least as long.
    while (us > prev && !h.longest_us.compare_exchange_weak(prev, us)) {
    }
    h.total_us.fetch_add(us);
}

void reset_frame_times() {
    FrameHistogram& h = histogram();
    std::lock_guard<std::mutex> lock(h.mutex);
    for (auto& b : h.buckets)
        b = 0;
    h.overflow = 0;
    h.longest_us = 0;
    h.total_us = 0;
}

std::string session_stats_text() {
    FrameHistogram& h = histogram();
    std::lock_guard<std::mutex> lock(h.mutex);
    // Static to keep 16000 bytes off the stack; the lock above makes sharing it possible.
    static uint32_t counts[kBuckets];
    uint64_t frames = h.overflow.load(), over100 = h.overflow.load();
    for (size_t i = 0; i < kBuckets; ++i) {
        counts[i] = h.buckets[i].load();
        frames += counts[i];
        // Bucket 400 begins at 400 * 0.25 = 100 ms; the overflow frames were counted at the start.
        if (i >= 400) over100 += counts[i];
    }
    if (frames == 0) return "no frames presented";
    double longest = double(h.longest_us.load()) / 1000.0, seconds = double(h.total_us.load()) / 1e6;
    // The lows are the rates at the 99% and 99.9% frame times, not averages of the slowest frames:
    // a t1 of 20 ms prints as 50 fps.
    double t1 = low_time(h, counts, frames, 0.99, longest), t01 = low_time(h, counts, frames, 0.999, longest);
    auto fps = [](double num, double den) { return den > 0 ? num / den : 0.0; };
    char text[320];
    std::snprintf(text, sizeof text,
                  "%llu frames in %.0f s: mean %.1f fps, 1%% low %.1f fps, 0.1%% low %.1f fps, longest %.1f "
                  "ms, %llu over 100 ms",
                  static_cast<unsigned long long>(frames), seconds, fps(double(frames), seconds),
                  fps(1000.0, t1), fps(1000.0, t01), longest, static_cast<unsigned long long>(over100));
    return text;
}

void log_session(const char* caption) {
    log_message(LOG_INFO, "session", "%s: %s", caption ? caption : "session", session_stats_text().c_str());
}

// The caller must not hold the play state's mutex, because it is locked here and is not recursive.
void end_process(uint32_t code, const char* reason, const std::string& detail) {
    PlayState& st = ensure_play_state();
    PlayRuntime& rt = play_runtime();
    log_message(LOG_INFO, "play", "ending the process (%s): %s", reason, detail.c_str());
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (rt.window_toggle_dirty) {
            std::string error;
            if (!hid::save_play_settings(st.controls_path, st.settings, &error))
                log_message(LOG_WARN, "play", "cannot save %s: %s", st.controls_path.c_str(), error.c_str());
            // Cleared after a failed save too; the warning is the only trace of it.
            rt.window_toggle_dirty = false;
        }
    }
    log_session("session at exit");
    // Gets the session line out before the remaining steps; the second flush covers what those
    // log.
    flush_log_now();
    write_profile_counters();
    // A harness run that has already ended keeps its first result.
    if (tt::tt_enabled() && !tt::tt_run_ended()) tt::end_run(int(code), reason, detail);
    flush_log_now();
    platform::exit_process_now(int(code));
}

} // namespace zelk::play
