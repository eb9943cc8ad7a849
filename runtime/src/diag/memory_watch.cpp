// The memory-limit watch thread and its report.
#include "diag/memory_watch.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/title_profile.h"
#include "diag/crash_handler.h"
#include "diag/hitch_log.h"
#include "diag/stop_signal.h"
#include "diag/watchdog.h"
#include "platform/process.h"
#include "platform/process_counters.h"
#include "platform/thread_info.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace zelk {

namespace {

// Keeps the process below a memory limit with one background thread. start_memory_limit_watch
// settles the options and starts it; at each poll the thread computes the footprint, raises the
// peak, and logs or warns. Past the limit it either calls the callback or writes a report and ends
// the process with code 3. The peak, the limit flag and the video memory source are atomics, so
// they can be used without the mutex that start and stop share.
constexpr double kGiB = 1073741824.0;

std::atomic<uint64_t> g_peak{0};
// Lets the limit action run once per start, even if the footprint drops and passes the limit
// again.
std::atomic<bool> g_limit_reached{false};
std::atomic<VideoMemorySource> g_video{nullptr};

// The mutex covers starting and stopping. The thread reads options without it, which holds because
// start changes them only while no thread is joinable.
struct WatchState {
    std::mutex state_mutex;
    diag::StopSignal stop;
    std::thread thread;
    MemoryLimitOptions options;
};
WatchState& watch_state() {
    // Never deleted: destroying a std::thread that is still joinable at exit would terminate the
    // process.
    static WatchState* state = new WatchState();
    return *state;
}

uint64_t footprint_of(const platform::ProcessMemory& m) {
    const VideoMemorySource source = g_video.load(std::memory_order_acquire);
    const uint64_t video = source ? source() : 0;
    // With 6 GiB private and 2 GiB of video memory the footprint is 4 GiB. A larger video figure
    // gives 0, where the unsigned subtraction would wrap and trip the limit.
    return video > m.private_bytes ? 0 : m.private_bytes - video;
}

// Each line a log record of its own, as the crash report's.
void log_lines(const std::string& text) {
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        log_message(LOG_ERROR, "memory", "%.*s", static_cast<int>(end - start), text.data() + start);
        // Steps past the newline, so text ending in one yields no empty last record.
        start = end + 1;
    }
    flush_log_now();
}

void log_and_write(const std::string& text, const std::string& path) {
    log_lines(text);
    if (path.empty()) return;
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

// The gauges read on a detached thread: a callback that hangs must not hang the report.
struct GaugeRead {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::string text;
};

std::string gauge_lines() {
    // Shared by both threads: after a timeout the caller returns, and the detached thread can
    // still finish and write its result into live memory.
    auto read = std::make_shared<GaugeRead>();
    std::thread([read] {
        platform::set_current_thread_name("gauge-read");
        // Built outside the lock. A gauge callback that hangs while the mutex was held would keep
        // the waiter from getting it back after its timeout.
        std::string text = "gauges:\n";
        for (const auto& [name, value] : snapshot_gauges()) {
            char line[256];
            std::snprintf(line, sizeof line, "  %s = %lld\n", name.c_str(), static_cast<long long>(value));
            text += line;
        }
        std::lock_guard<std::mutex> lock(read->mutex);
        read->text = std::move(text);
        read->done = true;
        read->done_cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(read->mutex);
    // The predicate covers a reader that finished before the wait began, as well as spurious
    // wakeups.
    if (!read->done_cv.wait_for(lock, std::chrono::seconds(3), [&] { return read->done; }))
        return "gauges: (not read: a gauge callback did not return within 3 s)\n";
    return read->text;
}

void memory_limit_thread(WatchState& s) {
    platform::set_current_thread_name("memory-watch");
    const uint64_t limit = s.options.limit_bytes;
    const double limit_gb = static_cast<double>(limit) / kGiB;
    auto next_log = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool warned = false;
    for (;;) {
        // Also the stop check: true means a stop was requested and ends the thread. The first
        // reading comes one poll interval after the start.
        if (s.stop.wait_ms(s.options.poll_ms)) return;
        const uint64_t footprint = current_footprint();
        uint64_t peak = g_peak.load(std::memory_order_relaxed);
        while (footprint > peak &&
               !g_peak.compare_exchange_weak(peak, footprint, std::memory_order_relaxed)) {
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_log) {
            log_message(LOG_INFO, "memory", "footprint %.2f GB (peak %.2f GB, limit %.1f GB)",
                        footprint / kGiB, g_peak.load(std::memory_order_relaxed) / kGiB, limit_gb);
            // Counted from now and not from the missed deadline, so a long stall is followed by
            // one line and not a burst.
            next_log = now + std::chrono::seconds(30);
        }
        // Dividing first keeps the product within 64 bits for any limit; 8 GiB gives a threshold
        // of 6 GiB.
        if (!warned && footprint > limit / 4 * 3) {
            warned = true;
            log_message(LOG_WARN, "memory",
                        "footprint %.2f GB is past 75%% of the %.1f GB limit ([memory] limit_gb): at the "
                        "limit the game "
                        "is stopped with a report",
                        footprint / kGiB, limit_gb);
        }
        // The exchange runs only once the footprint is over the limit, so the flag isn't used up
        // by earlier polls.
        if (footprint > limit && !g_limit_reached.exchange(true)) {
            if (s.options.callback) {
                // Runs on the watch thread, so the callback must not call stop_memory_limit_watch,
                // which joins this thread. Afterwards the polling, peak and periodic log go on.
                s.options.callback(footprint, limit, s.options.user_value);
                continue;
            }
            log_message(LOG_ERROR, "memory",
                        "%.2f GB is over the %.1f GB limit ([memory] limit_gb): stopping", footprint / kGiB,
                        limit_gb);
            write_limit_report(footprint, limit);
            std::fflush(nullptr);
            platform::exit_process_now(3);
        }
    }
}

} // namespace

uint64_t peak_footprint() {
    return g_peak.load(std::memory_order_acquire);
}
void set_video_memory_source(VideoMemorySource source) {
    g_video.store(source, std::memory_order_release);
}

uint64_t current_footprint() {
    platform::ProcessMemory m;
    // A failed read counts as 0, which can't raise the peak or reach the limit.
    return platform::read_process_memory(m) ? footprint_of(m) : 0;
}

uint64_t memory_limit_bytes() {
    const std::string text =
        get_string("memory", "limit_gb", title_profile().large_memory_limit ? "16" : "8");
    char* end = nullptr;
    const double gb = std::strtod(text.c_str(), &end);
    // Covers text with no leading number, infinity, NaN, zero and negatives. Text after a number
    // is ignored, so "12 GB" reads as 12; "0.5" gives 536,870,912 bytes.
    if (end == text.c_str() || !std::isfinite(gb) || !(gb > 0.0)) return 8ull << 30;
    // Past 2^20 GB the product leaves 64 bits (1e308 turned into a 0 GB limit and stopped the
    // game at boot); no machine has that much memory, so the clamp is no limit in practice.
    // Below one page the limit would stop any game at once: one page is the floor.
    constexpr double kMaxGb = double(1ull << 20);
    return std::max<uint64_t>(static_cast<uint64_t>(std::min(gb, kMaxGb) * kGiB), 4096);
}

std::string write_limit_report(uint64_t footprint, uint64_t limit) {
    platform::ProcessMemory m;
    platform::read_process_memory(m);
    // Worked back from the footprint passed in: 10 GiB private and a footprint of 8.5 GiB print as
    // 1.5 GiB of video memory.
    const uint64_t video = m.private_bytes > footprint ? m.private_bytes - footprint : 0;
    char text[1024];
    std::snprintf(text, sizeof text,
                  "MEMORY LIMIT EXCEEDED (reason: memory limit)\n  footprint %.2f GB is over the %.1f GB "
                  "limit ([memory] "
                  "limit_gb)\n  private commit %.2f GB (the footprint is that minus %.2f GB of video "
                  "memory), working set "
                  "%.2f GB, peak working set %.2f GB, peak footprint %.2f GB\n  presented frames: %llu\n",
                  footprint / kGiB, limit / kGiB, m.private_bytes / kGiB, video / kGiB, m.working_set / kGiB,
                  m.peak_working_set / kGiB, peak_footprint() / kGiB,
                  static_cast<unsigned long long>(frame_count()));
    const std::string report = text + diag::describe_frame_times(30);
    const std::string path = current_crash_report_path();
    // Saved before the gauges are read, since that runs callbacks and can take 3 s; if one brings
    // the process down, the report is already in the file.
    log_and_write(report, path);
    const std::string gauges = gauge_lines();
    log_lines(gauges);
    if (!path.empty())
        if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(report.data(), 1, report.size(), f);
            std::fwrite(gauges.data(), 1, gauges.size(), f);
            std::fclose(f);
        }
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return report + gauges;
}

void start_memory_limit_watch(const MemoryLimitOptions& options) {
    WatchState& s = watch_state();
    std::lock_guard<std::mutex> lock(s.state_mutex);
    // A start while the watch is running is ignored, along with its options.
    if (s.thread.joinable()) return;
    s.options = options;
    if (!s.options.limit_bytes) s.options.limit_bytes = memory_limit_bytes();
    if (!s.options.poll_ms) {
        const int64_t poll = get_int("memory", "poll_ms", 250);
        // Settings below 1 fall back to 250 ms and those above an hour are cut to 3,600,000,
        // before the cast to 32 bits. A poll_ms given in the options is used as it is.
        s.options.poll_ms = poll < 1 ? 250 : static_cast<uint32_t>(poll > 3600000 ? 3600000 : poll);
    }
    // Cleared before the thread starts, or the request from an earlier stop would end the new one
    // at its first wait.
    s.stop.reset();
    g_peak.store(0, std::memory_order_relaxed);
    g_limit_reached.store(false, std::memory_order_relaxed);
    s.thread = std::thread(memory_limit_thread, std::ref(s));
}

void stop_memory_limit_watch() {
    WatchState& s = watch_state();
    std::lock_guard<std::mutex> lock(s.state_mutex);
    if (!s.thread.joinable()) return;
    s.stop.request();
    // Joining under the mutex makes a concurrent start wait until the old thread is gone.
    // memory_limit_thread doesn't take this mutex itself, so the join can finish.
    s.thread.join();
}

} // namespace zelk
