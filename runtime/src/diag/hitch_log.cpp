/*
 * Turns the stream of present stamps into log lines and reports about frame pacing. A background
 * thread wakes every 100 ms and, when each is due, logs the worst spike record, calls the session
 * logger and summarises the presents since its last summary. write_frame_times builds a report
 * over a recent time window in buffers its caller supplies, and describe_frame_times wraps it for
 * ordinary callers. scene_mark measures the presents and phase times between a begin and an end.
 * The present ring and phase totals come from the frame-time code and are only read here.
 */
#include "diag/hitch_log.h"

#include "core/config.h"
#include "core/log.h"
#include "core/settings_file.h"
#include "diag/crash_report.h"
#include "diag/frame_summary.h"
#include "diag/frame_time.h"
#include "diag/load_samples.h"
#include "diag/watchdog.h"
#include "platform/thread_info.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk::diag {

namespace {

// The thread takes only wake_lock, which guards stop, so stop_hitch_log can join it while holding
// start_lock.
struct HitchState {
    std::mutex start_lock;
    std::thread thread;
    std::mutex wake_lock;
    std::condition_variable wake;
    bool stop = false;
};

HitchState& hitch_state() {
    static HitchState* s = new HitchState; // stopped by finish_runtime, never by static destruction
    return *s;
}

// One lock covers every field, and scene_mark holds it while it calls a hook, so a hook must not
// call scene_mark or set_scene_hooks.
struct SceneState {
    std::mutex lock;
    bool active = false;
    std::string name;
    uint64_t begin_presents = 0;
    double begin_phase_ms[kPhaseCount] = {};
    SceneBeginHook begin_hook = nullptr;
    SceneEndHook end_hook = nullptr;
};

SceneState& scene_state() {
    static SceneState* s = new SceneState;
    return *s;
}

// Atomic because it may be set on one thread while the hitch thread loads it; the logger itself
// runs on the hitch thread.
std::atomic<SessionLogger> g_session_logger{nullptr};

uint64_t steady_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

double ticks_ms(uint64_t ticks) {
    return ticks_to_ms(static_cast<int64_t>(ticks));
}

// The intervals in ms of presents [from, to), at most the ring's last 65535; present 0 and a
// present whose previous stamp is 0 give none.
std::vector<double> present_intervals(uint64_t from, uint64_t to) {
    std::vector<double> out;
    // Starting at 1 or later keeps i - 1 from wrapping. With from 0 and to 70000 the first index
    // is 4465, which leaves 65535 intervals. The interval at from begins at the present before it,
    // so it reaches back across the window's start.
    const uint64_t first = std::max<uint64_t>({from, to > 65535 ? to - 65535 : 0, 1});
    for (uint64_t i = first; i < to; ++i) {
        const uint64_t prev = present_stamp(i - 1);
        if (prev) out.push_back(ticks_ms(present_stamp(i) - prev));
    }
    return out;
}

void hitch_log_thread(HitchState& s, double summary_s, uint64_t m) {
    platform::set_current_thread_name("hitch");
    const double session_s = get_double("diag", "session_s", 300.0);
    uint64_t now = steady_ns();
    // An interval of zero or less gives a deadline that is not reached, which switches that line
    // off.
    const auto after = [](uint64_t at, double seconds) {
        return seconds > 0 ? at + static_cast<uint64_t>(seconds * 1e9) : UINT64_MAX;
    };
    uint64_t next_summary = after(now, summary_s), next_session = after(now, session_s);
    // Set ten seconds back, so a spike right after the start need not wait out the one-second gap
    // between reports.
    uint64_t last_spike = now - 10000000000ull;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(s.wake_lock);
            if (s.wake.wait_for(hold, std::chrono::milliseconds(100), [&] { return s.stop; })) return;
        }
        now = steady_ns();
        if (now - last_spike > 999999999ull) {
            static SpikeRecord records[256];
            const size_t n = take_spike_records(records, 256);
            if (n) {
                // Three frames of 60, 120 and 80 ms give one report, of the 120 ms frame, with 2
                // others counted. When no record was taken, last_spike stays put and the next tick
                // looks again.
                size_t worst = 0;
                for (size_t i = 1; i < n; ++i)
                    if (records[i].frame_ms > records[worst].frame_ms) worst = i;
                log_message(LOG_WARN, "hitch", "%s", write_spike_report(records[worst], n - 1).c_str());
                last_spike = now;
            }
        }
        if (now >= next_session) {
            if (present_count() > 1)
                if (SessionLogger logger = g_session_logger.load()) logger("session so far");
            next_session = after(now, session_s);
        }
        if (now < next_summary) continue;
        // Read once and used both as the end of this window and the start of the next, so each
        // present falls into one window.
        const uint64_t o = present_count();
        const std::vector<double> intervals = present_intervals(m, o);
        // The INI's keys that nothing read in the first 20 s of summaries, once per process.
        const auto covered = [&] {
            static double seconds = 0;
            static std::once_flag checked;
            // With summaries every 10 s the check runs at the second one. Windows before the first
            // present do not count, as covered is not called for them.
            seconds += summary_s;
            if (seconds >= 20) std::call_once(checked, [] { check_unread_settings(seconds); });
        };
        if (intervals.empty()) {
            if (o > 0) {
                log_message(LOG_WARN, "hitch", "no frame presented in the last %.1f s", summary_s);
                covered();
            }
        } else {
            const FrameTimeSummary f = summarize_frame_times(intervals);
            log_message(LOG_INFO, "hitch",
                        "%llu frames in %.1f s: mean %.1f fps, 1%% low %.1f fps, worst %.1f ms, %zu over 2x "
                        "the median (%.1f ms)",
                        static_cast<unsigned long long>(o - m), f.seconds, f.mean_fps, f.low1_fps,
                        f.longest_ms, static_cast<size_t>(f.over_twice_median), f.median_ms);
            covered();
        }
        m = o;
        // Counted from the time after logging, so a slow summary is followed by a full window and
        // not by a catch-up one.
        next_summary = after(steady_ns(), summary_s);
    }
}

std::string frame_times_reporter() {
    return "\n" + describe_frame_times(30);
}

} // namespace

void start_hitch_log() {
    HitchState& s = hitch_state();
    std::lock_guard<std::mutex> hold(s.start_lock);
    if (!get_bool("diag", "hitch_log", true) || s.thread.joinable()) return;
    const double summary_s = get_double("diag", "hitch_summary_s", 10.0);
    const double hitch_ms = get_double("diag", "hitch_ms", 50.0);
    const uint64_t start = frame_clock_now();
    // The threshold is in clock ticks: 50 ms at a 10 MHz clock is 500000. A value of 0 is what
    // stop_hitch_log passes to disarm.
    const uint64_t threshold =
        hitch_ms > 0 ? static_cast<uint64_t>(hitch_ms / 1000.0 * static_cast<double>(frame_clock_frequency()))
                     : 0;
    static SpikeRecord drained[256];
    // Discards records left from before this start; a full batch of 256 means more may be waiting.
    // This comes before arming, so that records of the new run are not thrown away with them.
    while (take_spike_records(drained, 256) == 256) {
    }
    arm_spike_capture(threshold, start);
    {
        std::lock_guard<std::mutex> wake(s.wake_lock);
        s.stop = false;
    }
    // The summary window starts here, so presents right after the start are in the first one.
    s.thread = std::thread(hitch_log_thread, std::ref(s), summary_s, present_count());
    static std::once_flag reporter;
    // stop_hitch_log does not remove the reporter, so a restart must not add it a second time.
    std::call_once(reporter, [] { add_stats_reporter(frame_times_reporter); });
    log_message(
        LOG_INFO, "diag",
        "hitch log: frame summary every %.0f s, frames over %.0f ms logged (at most one line per second)",
        summary_s, hitch_ms);
}

void stop_hitch_log() {
    HitchState& s = hitch_state();
    std::lock_guard<std::mutex> hold(s.start_lock);
    arm_spike_capture(0, 0);
    if (!s.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> wake(s.wake_lock);
        s.stop = true;
    }
    s.wake.notify_all();
    s.thread.join();
}

bool hitch_log_running() {
    HitchState& s = hitch_state();
    std::lock_guard<std::mutex> hold(s.start_lock);
    return s.thread.joinable();
}

void write_frame_times(ReportText& out, double window_s, double* scratch, size_t scratch_count) {
    if (window_s <= 0) window_s = 30;
    const uint64_t count = present_count();
    if (!count) {
        out.put("frame times: no frame was presented yet\n");
        return;
    }
    const uint64_t now = frame_clock_now();
    const uint64_t window_ticks =
        static_cast<uint64_t>(window_s * static_cast<double>(frame_clock_frequency()));
    // The stamps of the window: the newest backwards, up to the first one after now or too old.
    uint64_t stamps = 0;
    for (const uint64_t most = std::min<uint64_t>(count, 65535); stamps < most; ++stamps) {
        const uint64_t stamp = present_stamp(count - 1 - stamps);
        if (stamp > now || now - stamp > window_ticks) break;
    }
    const double since_last = ticks_ms(now - present_stamp(count - 1)) / 1000.0;
    if (stamps < 2) {
        out.put("frame times, last ")
            .fixed(window_s, 0)
            .put(" s: ")
            .dec(stamps)
            .put(" frame(s); the last frame was presented ");
        out.fixed(since_last, 1).put(" s ago (").dec(count).put(" frames in all)\n");
        return;
    }
    constexpr size_t kMaxBuckets = 300, kSlowest = 6;
    // One bucket per second, rounded up: 30 s gives 30 and 0.5 s gives 1. Past 300 s the last
    // bucket also takes everything older.
    const size_t buckets = std::min(kMaxBuckets, static_cast<size_t>(std::ceil(window_s)));
    unsigned fps[kMaxBuckets] = {};
    double worst[kMaxBuckets] = {};
    double slow_ms[kSlowest], slow_before[kSlowest]; // largest first; a tie keeps the older first
    size_t slow = 0, n = 0;
    // Starts one after the oldest stamp, which has no predecessor inside the window: count 100 and
    // 10 stamps give i from 91 to 99, nine intervals.
    for (uint64_t i = count - stamps + 1; i < count && n < scratch_count; ++i) {
        const uint64_t stamp = present_stamp(i);
        const double ms = ticks_ms(stamp - present_stamp(i - 1));
        const double before = ticks_ms(now - stamp) / 1000.0;
        // A frame 2.4 s old goes to bucket 2; one exactly window_s old is pulled back into the
        // last bucket.
        const size_t b = std::min(buckets - 1, static_cast<size_t>(before));
        ++fps[b];
        worst[b] = std::max(worst[b], ms);
        scratch[n++] = ms;
        size_t at = 0;
        while (at < slow && slow_ms[at] >= ms)
            ++at;
        if (at == kSlowest) continue;
        // Smaller entries move down one place, and the sixth falls off when the list is full: 65
        // put into 90, 80, 70, 60, 50, 40 leaves 90, 80, 70, 65, 60, 50.
        for (size_t j = std::min(slow, kSlowest - 1); j > at; --j) {
            slow_ms[j] = slow_ms[j - 1];
            slow_before[j] = slow_before[j - 1];
        }
        slow_ms[at] = ms;
        slow_before[at] = before;
        slow = std::min(slow + 1, kSlowest);
    }
    const FrameTimeSummary f = summarize_frame_times_in_place(scratch, n);
    out.put("frame times, last ")
        .fixed(window_s, 0)
        .put(" s (")
        .dec(count)
        .put(" frames in all; the last one was presented ");
    out.fixed(since_last, 1).put(" s ago):\n");
    out.put("  ").dec(n).put(" frames: mean ").fixed(f.mean_fps, 1).put(" fps, 1% low ").fixed(f.low1_fps, 1);
    out.put(" fps, worst ")
        .fixed(f.longest_ms, 1)
        .put(" ms, ")
        .dec(f.over_twice_median)
        .put(" over 2x the median (");
    out.fixed(f.median_ms, 1).put(" ms)\n");
    out.put("  fps per second (oldest first):");
    // Bucket 0 holds the newest second, so the loop runs backwards to print the oldest first.
    for (size_t b = buckets; b-- > 0;)
        out.put(" ").dec(fps[b]);
    out.put("\n  worst frame ms per second (oldest first):");
    for (size_t b = buckets; b-- > 0;)
        out.put(" ").fixed(worst[b], 0);
    out.put("\n  slowest frames (ms@seconds before the end):");
    for (size_t i = 0; i < slow; ++i)
        out.put(" ").fixed(slow_ms[i], 1).put("@-").fixed(slow_before[i], 1);
    out.put("\n");
}

std::string describe_frame_times(double window_s) {
    std::vector<double> scratch(std::min<uint64_t>(present_count(), kFrameTimesScratch) + 1);
    std::vector<char> text(4096);
    ReportText out(text.data(), text.size());
    write_frame_times(out, window_s, scratch.data(), scratch.size());
    return std::string(out.data(), out.size());
}

// Begin stores the present count and the phase totals, and end reports the growth since. A second
// begin replaces the open scene, and the result line uses the name given at the begin.
void scene_mark(const char* name, bool begin) {
    SceneState& s = scene_state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (begin) {
        s.active = true;
        s.name = name ? name : "";
        s.begin_presents = present_count();
        for (uint32_t k = 0; k < kPhaseCount; ++k)
            s.begin_phase_ms[k] = phase_ms(k);
        log_message(LOG_INFO, "hitch", "scene '%s' begins at frame %llu", s.name.c_str(),
                    static_cast<unsigned long long>(s.begin_presents));
        if (s.begin_hook) s.begin_hook();
        return;
    }
    if (!s.active) {
        log_message(LOG_WARN, "hitch", "scene '%s' ends without a begin: nothing measured", name ? name : "");
        return;
    }
    s.active = false;
    std::vector<double> intervals;
    for (double ms : present_intervals(s.begin_presents, present_count()))
        if (ms > 0) intervals.push_back(ms);
    size_t over25 = 0, over50 = 0;
    for (double ms : intervals) {
        over25 += ms > 25;
        over50 += ms > 50;
    }
    const FrameTimeSummary f = summarize_frame_times(intervals);
    // The 1.0 keeps the per-frame figures finite when no interval was measured; the end hook gets
    // the same value.
    const double frames = intervals.empty() ? 1.0 : static_cast<double>(intervals.size());
    // Replay time of 1200 ms at the begin and 1800 ms at the end over 100 frames gives 6.00 ms per
    // frame.
    auto grew = [&](uint32_t k) { return (phase_ms(k) - s.begin_phase_ms[k]) / frames; };
    log_message(LOG_INFO, "hitch",
                "scene '%s': %zu frames in %.1f s: mean %.1f fps, 1%% low %.1f fps, worst %.1f ms, %zu over "
                "25 ms, %zu over 50 ms, "
                "%zu over 2x the median (%.2f ms); render thread ms/frame: replay %.2f, present %.2f "
                "(limiter %.2f), idle %.2f",
                s.name.c_str(), intervals.size(), f.seconds, f.mean_fps, f.low1_fps, f.longest_ms, over25,
                over50, static_cast<size_t>(f.over_twice_median), f.median_ms, grew(kPhaseReplay),
                grew(kPhasePresent), grew(kPhaseLimiter), grew(kPhaseIdle));
    if (s.end_hook) s.end_hook(s.name.c_str(), frames);
}

void set_scene_hooks(SceneBeginHook begin, SceneEndHook end) {
    SceneState& s = scene_state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.begin_hook = begin;
    s.end_hook = end;
}

void set_session_logger(SessionLogger logger) {
    g_session_logger.store(logger);
}

LoadingSnapshot& loading_snapshot() {
    static LoadingSnapshot snapshot;
    return snapshot;
}

} // namespace zelk::diag
