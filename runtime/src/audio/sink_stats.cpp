/*
 * Watches the host sink from the side: a background thread samples its queue depth and logs a
 * summary line per interval, while gauges read the sink's counters on demand.
 * start_sink_stats_once launches the loop; stop_sink_stats or the state's destructor raises stop,
 * wakes the loop and joins it. The state's mutex covers the flags and the interval, and the loop
 * releases it before touching the sink. The gauges work without the thread, registered by a static
 * object.
 */
#include "audio/sink_stats.h"

#include "audio/audio_sink.h"
#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zelk::audio {
namespace {

struct StatsState {
    std::mutex mutex;
    std::condition_variable wake;
    bool started = false; // the interval was read
    bool stop = false;
    int64_t interval_ns = 0;
    std::thread thread;

    ~StatsState() { end(); }
    // stop is set under the mutex so the loop can't miss it between testing it and going to sleep.
    // The join waits until the lock is released, because the loop must retake the mutex before it
    // can see stop. A second call finds nothing to join.
    void end() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
    }
};
StatsState& stats_state() {
    static StatsState s;
    return s;
}

void sink_stats_loop(StatsState& s) {
    int64_t last_line = static_cast<int64_t>(now_ns());
    // The prev values are the sink's totals at the last line; sum and count, like smallest and
    // largest, cover only the polls since then.
    uint64_t prev_written = 0, prev_dropped = 0, prev_underruns = 0, sum = 0, count = 0;
    uint32_t smallest = 0xFFFFFFFFu, largest = 0;
    std::unique_lock<std::mutex> lock(s.mutex);
    while (!s.stop) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
        if (s.wake.wait_until(lock, until, [&] { return s.stop; })) return;
        lock.unlock();
        AudioSinkPtr sink = current_host_sink();
        if (sink) {
            const uint32_t q = sink->queued_frames();
            sum += q;
            ++count;
            smallest = std::min(smallest, q);
            largest = std::max(largest, q);
        }
        const int64_t now = static_cast<int64_t>(now_ns());
        // Without a sink last_line stays put, so the next line's seconds also covers the gap.
        if (sink && now - last_line >= s.interval_ns) {
            AudioSinkStats st;
            sink->stats(st);
            // A total below the last one means the counters began again, and the unsigned
            // difference would wrap: the line is skipped and only the baselines below move on.
            if (st.frames_written >= prev_written && st.sample_rate != 0) {
                const double rate = st.sample_rate;
                const double mean = count ? static_cast<double>(sum) / count : 0.0;
                const double seconds = static_cast<double>(now - last_line) / 1e9;
                // Queue frames become milliseconds by the sink's rate: 4800 frames at 48000 Hz
                // print as 100.0 ms.
                log_message(LOG_INFO, "audio",
                            "sink %s: queue avg %.1f ms (%.1f..%.1f ms), underruns +%llu (%llu), dropped "
                            "+%llu, written "
                            "%.0f frames/s (rate %u)",
                            sink->name(), mean * 1000.0 / rate, count ? smallest * 1000.0 / rate : 0.0,
                            largest * 1000.0 / rate,
                            static_cast<unsigned long long>(st.underruns - prev_underruns),
                            static_cast<unsigned long long>(st.underruns),
                            static_cast<unsigned long long>(st.frames_dropped - prev_dropped),
                            static_cast<double>(st.frames_written - prev_written) / seconds, st.sample_rate);
            }
            prev_written = st.frames_written;
            prev_dropped = st.frames_dropped;
            prev_underruns = st.underruns;
            last_line = now;
            sum = count = largest = 0;
            smallest = 0xFFFFFFFFu;
        }
        // Dropped before the wait, so this thread doesn't prolong the life of a replaced sink.
        sink.reset();
        lock.lock();
    }
}

// The seven gauges, each one field of the current sink's statistics.
struct SinkGauges {
    struct Row {
        const char* name;
        int64_t (*field)(const AudioSinkStats&);
    };
    static constexpr Row kRows[] = {
        {"audio.sink_frames_written", [](const AudioSinkStats& s) { return int64_t(s.frames_written); }},
        {"audio.sink_frames_accepted", [](const AudioSinkStats& s) { return int64_t(s.frames_accepted); }},
        {"audio.sink_frames_dropped", [](const AudioSinkStats& s) { return int64_t(s.frames_dropped); }},
        {"audio.underruns", [](const AudioSinkStats& s) { return int64_t(s.underruns); }},
        {"audio.queued_buffers_peak", [](const AudioSinkStats& s) { return int64_t(s.queued_buffers_peak); }},
        {"audio.queued_frames_peak", [](const AudioSinkStats& s) { return int64_t(s.queued_frames_peak); }},
        {"audio.queued_frames_low", [](const AudioSinkStats& s) { return int64_t(s.queued_frames_low); }},
    };
    SinkGauges() {
        // Asks for the current sink at every reading, so a replaced sink needs no new
        // registration.
        for (const Row& r : kRows)
            add_gauge(r.name, [f = r.field] { return f(current_sink_stats()); });
    }
    ~SinkGauges() {
        for (const Row& r : kRows)
            unregister_gauge(r.name);
    }
};
const SinkGauges g_sink_gauges;

} // namespace

void start_sink_stats_once() {
    StatsState& s = stats_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.started) return;
    s.started = true;
    const double seconds = get_double("audio", "stats_interval", 10);
    // Written as a negation so that NaN starts no thread either.
    if (!(seconds > 0)) return;
    s.interval_ns = static_cast<int64_t>(seconds * 1e9);
    // The new thread blocks on the mutex until this function returns, so it finds the interval
    // set.
    s.thread = std::thread([&s] { sink_stats_loop(s); });
}

void stop_sink_stats() {
    stats_state().end();
}

int64_t sink_stats_interval_ns() {
    std::lock_guard<std::mutex> lock(stats_state().mutex);
    return stats_state().interval_ns;
}

bool sink_stats_running() {
    std::lock_guard<std::mutex> lock(stats_state().mutex);
    return stats_state().thread.joinable();
}

} // namespace zelk::audio
