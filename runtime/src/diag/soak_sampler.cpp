/*
 * Runs one thread that sleeps for the interval, summarises the frames presented since its last
 * line and appends a JSON object to the file. Starting opens the file before the thread exists,
 * and stopping joins the thread before closing it, so the thread has the file to itself. One lock
 * puts start, stop and the running query in order; a second covers just the stop flag that the
 * sleep watches.
 */
#include "diag/soak_sampler.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "diag/frame_summary.h"
#include "diag/frame_time.h"
#include "diag/watchdog.h"
#include "platform/process_counters.h"
#include "platform/thread_info.h"
#include "platform/thread_sched.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace zelk::diag {

namespace {

struct SoakState {
    std::mutex start_lock;
    std::thread thread;
    std::mutex wake_lock;
    std::condition_variable wake;
    bool stop = false;
    std::FILE* file = nullptr;
};

SoakState& soak_state() {
    static SoakState* s = new SoakState; // outlives static destruction: stopped by finish_runtime
    return *s;
}

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The frame intervals of presents [from, to) in ms, at most the ring's last 65535.
std::vector<double> window_intervals(uint64_t from, uint64_t to) {
    std::vector<double> out;
    // With 70000 presents and a window from 0, the first one used is 4465; a window from 60000 is
    // not shortened.
    const uint64_t first = std::max(from, to > 65535 ? to - 65535 : 0);
    // Starts at 1 at the earliest, since present 0 has no predecessor. The interval that leads
    // into the window's first present belongs to this window.
    for (uint64_t i = std::max<uint64_t>(first, 1); i < to; ++i) {
        const uint64_t prev = present_stamp(i - 1), stamp = present_stamp(i);
        // A zero stamp gives no usable start time, so that interval is left out.
        if (!prev) continue;
        out.push_back(ticks_to_ms(static_cast<int64_t>(stamp - prev)));
    }
    return out;
}

void write_line(SoakState& s, double start_s, uint64_t window_start, uint64_t presents) {
    const FrameTimeSummary ft = summarize_frame_times(window_intervals(window_start, presents));
    platform::ProcessMemory mem;
    platform::read_process_memory(mem);
    char fixed[640];
    // The object stays open here; the gauges follow and the brace is added last. win_frames counts
    // the whole window, even when the percentiles cover only its latest part.
    std::snprintf(
        fixed, sizeof fixed,
        "{\"t\":%.1f,\"frame\":%llu,\"win_frames\":%llu,\"ft_p50\":%.3f,\"ft_p99\":%.3f,\"ft_max\":%.2f,"
        "\"ws\":%llu,\"private\":%llu,\"peak_ws\":%llu,\"pagefile\":%llu,\"handles\":%lu,\"threads\":%u,"
        "\"gdi\":%lu,\"user\":%lu,\"cpu_ms\":%.0f",
        seconds_now() - start_s, static_cast<unsigned long long>(frame_count()),
        static_cast<unsigned long long>(presents - window_start), ft.median_ms, ft.p99_ms, ft.longest_ms,
        static_cast<unsigned long long>(mem.working_set), static_cast<unsigned long long>(mem.private_bytes),
        static_cast<unsigned long long>(mem.peak_working_set),
        static_cast<unsigned long long>(mem.commit_bytes),
        static_cast<unsigned long>(platform::process_handle_count()), count_process_threads(),
        static_cast<unsigned long>(platform::process_gdi_objects()),
        static_cast<unsigned long>(platform::process_user_objects()), platform::process_cpu_ms());
    std::string line = fixed;
    char field[160];
    for (const auto& [name, value] : snapshot_gauges()) {
        // Names go in unescaped, so a gauge name must be free of quotes and backslashes and short
        // enough for the field to fit the buffer.
        std::snprintf(field, sizeof field, ",\"%s\":%lld", name.c_str(), static_cast<long long>(value));
        line += field;
    }
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), s.file); // one write: a line is never split by a crash
    std::fflush(s.file);
}

void soak_sampler_thread(SoakState& s, double interval_s, double start_s) {
    platform::set_current_thread_name("soak");
    uint64_t window_start = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(s.wake_lock);
            // The predicate keeps an early wake-up from writing a line, and a stop ends the wait
            // at once. The first line comes after one full interval.
            if (s.wake.wait_for(hold, std::chrono::duration<double>(interval_s), [&] { return s.stop; }))
                return;
        }
        // Read once and used as the end of this window and the start of the next, so no frame is
        // missed or counted twice.
        const uint64_t presents = present_count();
        write_line(s, start_s, window_start, presents);
        window_start = presents;
    }
}

} // namespace

uint32_t count_process_threads() {
    return static_cast<uint32_t>(platform::process_thread_ids().size());
}

void start_soak_sampler() {
    SoakState& s = soak_state();
    std::lock_guard<std::mutex> hold(s.start_lock);
    if (s.thread.joinable()) return;
    const std::string path = get_string("diag", "soak_csv", "");
    if (path.empty()) return;
    // Appends, so lines of earlier runs stay; t starts near zero again with each start.
    s.file = std::fopen(path.c_str(), "ab");
    if (!s.file) {
        log_message(LOG_WARN, "diag", "soak: cannot open %s", path.c_str());
        return;
    }
    // Shorter intervals are raised to half a second: 0.1 becomes 0.5.
    const double interval = std::max(0.5, get_double("diag", "soak_interval_s", 10.0));
    {
        std::lock_guard<std::mutex> wake(s.wake_lock);
        // Needed for a restart, as the previous stop left the flag set.
        s.stop = false;
    }
    s.thread = std::thread(soak_sampler_thread, std::ref(s), interval, seconds_now());
    log_message(LOG_INFO, "diag", "soak sampler: %s every %.1f s", path.c_str(), interval);
}

void stop_soak_sampler() {
    SoakState& s = soak_state();
    std::lock_guard<std::mutex> hold(s.start_lock);
    if (s.thread.joinable()) {
        {
            std::lock_guard<std::mutex> wake(s.wake_lock);
            // Set under the lock so that the notification cannot fall between the thread's check
            // of the flag and its wait.
            s.stop = true;
        }
        s.wake.notify_all();
        s.thread.join();
    }
    if (s.file) {
        std::fclose(s.file);
        s.file = nullptr;
    }
}

bool soak_sampler_running() {
    SoakState& s = soak_state();
    std::lock_guard<std::mutex> hold(s.start_lock);
    return s.thread.joinable();
}

} // namespace zelk::diag
