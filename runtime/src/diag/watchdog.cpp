// The watchdog thread, its freeze and thread-dump reports and the kernel wait-list text.
#include "diag/watchdog.h"

#include "core/config.h"
#include "core/log.h"
#include "diag/progress_counter.h"
#include "diag/stop_signal.h"
#include "diag/thread_samples.h"
#include "guest/memory_regions.h"
#include "kernel/kernel_lock.h"
#include "kernel/wait_queues.h"
#include "platform/process.h"
#include "platform/thread_info.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk {

namespace {

std::atomic<uint64_t> g_frames{0};
std::atomic<FrameTickHook> g_tick_hook{nullptr};

// start_watchdog fills the settings under state_mutex before it creates the thread, which then
// reads them without the lock. They must therefore stay unchanged while the thread runs.
struct WatchdogState {
    std::mutex state_mutex;
    diag::StopSignal stop;
    std::thread thread;
    double threshold_s = 0.0, boot_threshold_s = 0.0;
    uint32_t poll_ms = 250;
    std::string report_path, trigger_path;
    void (*callback)(const char*, uint64_t) = nullptr;
    uint64_t user_value = 0;
};
WatchdogState& watchdog_state() {
    static WatchdogState* state = new WatchdogState(); // never destroyed: joined by finish_runtime
    return *state;
}

struct Reporters {
    std::mutex mutex;
    std::vector<StatsReporter> list;
};
Reporters& reporters() {
    static Reporters* r = new Reporters();
    return *r;
}

// The path up to the last separator (empty without one), and what follows it.
size_t last_separator(const std::string& path) {
    // The separator itself is not part of the counted length: "/games/run.exe" gives 6, which
    // leaves "/games".
    const size_t at = path.find_last_of("\\/");
    return at == std::string::npos ? 0 : at;
}

// One log call per line. Empty lines are kept, but a newline at the very end adds none: "a\n\nb\n"
// logs "a", "" and "b". The precision is needed because a line inside the text has no terminator
// of its own.
void log_lines(int level, const char* category, const std::string& text) {
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        log_message(level, category, "%.*s", static_cast<int>(end - from), text.data() + from);
        from = end + 1;
    }
}

// Returns true when stop was asked during the wait.
bool wait_for(WatchdogState& s, uint64_t ms) {
    return s.stop.wait_ms(ms);
}

// The format string must use one double and then one unsigned long long, in that order. Text past
// 159 bytes is cut.
std::string format(const char* fmt, double a, unsigned long long b) {
    char line[160];
    std::snprintf(line, sizeof line, fmt, a, b);
    return line;
}

// Both samples go to the same path, so the second replaces the first in the file while the log
// keeps both. A stop asked for during the wait skips the second sample.
void thread_dump(WatchdogState& s, double resample_s) {
    char header[96];
    std::snprintf(header, sizeof header, "THREAD DUMP REQUESTED (frame count %llu)",
                  static_cast<unsigned long long>(frame_count()));
    write_watchdog_report(header, s.report_path);
    if (resample_s <= 0.0) return;
    if (wait_for(s, static_cast<uint64_t>(resample_s * 1000.0))) return;
    write_watchdog_report(format("THREAD DUMP SECOND SAMPLE %.1f s later (frame count %llu)", resample_s,
                                 static_cast<unsigned long long>(frame_count())),
                          s.report_path);
}

// Polls until asked to stop. Progress is dated by the poll that noticed it, so a stall is measured
// to within about one poll interval. A trigger file counts once it has been removed; otherwise one
// that cannot be deleted would cause a dump at each poll.
void watchdog_thread(WatchdogState& s) {
    platform::set_current_thread_name("watchdog");
    // The process id in the name lets one process be picked when several run from the same folder.
    const std::string own_trigger = s.trigger_path + "." + std::to_string(platform::process_id());
    auto last_progress = std::chrono::steady_clock::now();
    uint64_t last_frames = frame_count(), last_work = progress_count();
    bool reported = false;
    for (;;) {
        if (wait_for(s, s.poll_ms)) return;
        const auto now = std::chrono::steady_clock::now();
        const uint64_t frames = frame_count(), work = progress_count();
        // Either counter is enough, so a long load without frames is no freeze as long as
        // background work advances. Progress also rearms the report for the next stall.
        if (frames != last_frames || work != last_work) {
            last_progress = now;
            reported = false;
            last_frames = frames;
            last_work = work;
        }
        const double resample_s = get_double("diag", "freeze_resample_s", 0.0);
        // One trigger file a poll: the one named for this process first.
        if (!s.trigger_path.empty() &&
            ((platform::file_exists(own_trigger) && platform::remove_file(own_trigger)) ||
             (platform::file_exists(s.trigger_path) && platform::remove_file(s.trigger_path))))
            thread_dump(s, resample_s);
        // One report per stall. The test sits below the trigger check so that a dump can still be
        // asked for during a reported freeze.
        if (reported) continue;
        const double stalled = std::chrono::duration<double>(now - last_progress).count();
        // Before the first frame the longer boot threshold applies: with the default settings, 60
        // s instead of 10 s.
        if (stalled < (frames == 0 ? s.boot_threshold_s : s.threshold_s)) continue;
        std::string text = write_watchdog_report(format("FREEZE: no frame tick for %.1f s (frame count %llu)",
                                                        stalled, static_cast<unsigned long long>(frames)),
                                                 s.report_path);
        // Taken again only while the frame count stands still; background work is not looked at
        // here. The file ends up with the second sample, while text carries both to the callback.
        if (resample_s > 0.0 && frame_count() == frames) {
            if (wait_for(s, static_cast<uint64_t>(resample_s * 1000.0))) return;
            if (frame_count() == frames)
                text += write_watchdog_report(
                    format("FREEZE SECOND SAMPLE: still no frame tick %.1f s later (frame count %llu)",
                           resample_s, static_cast<unsigned long long>(frames)),
                    s.report_path);
        }
        // Runs on the watchdog thread, and the text pointer is good only during the call. The
        // callback must not start, stop or query the watchdog: those take state_mutex, which
        // stop_watchdog holds while it joins this thread.
        if (s.callback) s.callback(text.c_str(), s.user_value);
        reported = true;
    }
}

// The 32-bit word a waiter waits on; 0 when there is none or it is not mapped (a bad address
// must not take the watchdog down).
uint32_t guest_word(uint64_t address) {
    if (!address || !mem::guest_range_mapped(address, 4)) return 0;
    // Guest threads may write the word at the same moment, hence the atomic load.
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(address), __ATOMIC_RELAXED);
}

} // namespace

uint64_t frame_count() {
    return g_frames.load(std::memory_order_acquire);
}
void add_frame_tick() {
    g_frames.fetch_add(1, std::memory_order_acq_rel);
}
// Only stored here: add_frame_tick raises the count without calling it.
void set_frame_tick_hook(FrameTickHook hook) {
    g_tick_hook.store(hook, std::memory_order_release);
}
FrameTickHook frame_tick_hook() {
    return g_tick_hook.load(std::memory_order_acquire);
}

// A dot counts as an extension only after the last separator: "/games/run.exe" gives
// "/games/run_freeze.txt", while "/games/a.b/run" keeps its whole path. An unknown executable path
// gives an empty result, which write_watchdog_report takes as no file.
std::string freeze_report_path() {
    std::string path = platform::executable_path().substr(0, 4096);
    if (path.empty()) return path;
    const size_t dot = path.find_last_of('.');
    const size_t sep = path.find_last_of("\\/");
    if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) path.resize(dot);
    return path + "_freeze.txt";
}

std::string dump_trigger_path() {
    const std::string exe = platform::executable_path().substr(0, 4096);
    return exe.substr(0, last_separator(exe)) + "/dump_threads";
}

// There is no removal, so a reporter must stay callable for as long as reports can be written.
void add_stats_reporter(StatsReporter reporter) {
    Reporters& r = reporters();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.list.push_back(reporter);
}

void run_stats_reporters(std::string& text) {
    std::vector<StatsReporter> list;
    {
        Reporters& r = reporters();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Copied so that the reporters run without the lock. One of them may then add another,
        // which first appears in the next report.
        list = r.list;
    }
    for (StatsReporter reporter : list)
        text += reporter();
}

std::string kernel_sync_report() {
    // Tries instead of waiting: in a freeze the stuck thread may be the one holding this lock, and
    // the watchdog would hang with it.
    if (!kernel::try_lock_kernel())
        return "kernel sync report: the kernel lock is held (a thread is inside a sync call)\n";
    std::string text = "kernel sync waiters:\n";
    auto line = [&text](const char* list, const kernel::KThread* t, uint64_t address) {
        char row[384];
        std::snprintf(row, sizeof row,
                      "  %-18s %s (guest %llu) address 0x%llx value 0x%08x tag 0x%x wake %d\n", list,
                      t->name.c_str(), static_cast<unsigned long long>(t->id),
                      static_cast<unsigned long long>(address), guest_word(address), t->wait_tag, t->woken);
        text += row;
    };
    kernel::address_waiters().for_all(
        [&](kernel::KThread* t) { line("WaitForAddress", t, t->wait_address); });
    kernel::cv_waiters().for_all([&](kernel::KThread* t) { line("process-wide key", t, t->cv_key); });
    kernel::mutex_waiters().for_all(
        [&](kernel::KThread* t) { line("mutex hand-over", t, t->mutex_address); });
    char tail[64];
    std::snprintf(tail, sizeof tail, "  WaitSynchronization waiters: %zu\n", kernel::sync_waiters().size());
    text += tail;
    // Held up to here because the rows read the waiting threads through pointers. A return added
    // above would leave the kernel locked.
    kernel::unlock_kernel();
    return text;
}

std::string write_watchdog_report(const std::string& header, const std::string& report_path) {
    std::string text = header + "\n";
    diag::describe_recent_files(text); // every other thread's listing, then the recent files
    text += kernel_sync_report();
    run_stats_reporters(text);
    // Logged before the file is opened, so the report survives in the log when the file cannot be
    // written.
    log_lines(LOG_ERROR, "watchdog", text);
    if (report_path.empty()) return text;
    if (std::FILE* f = std::fopen(report_path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    } else {
        log_message(LOG_WARN, "watchdog", "cannot write report file %s", report_path.c_str());
    }
    return text;
}

void start_watchdog(const WatchdogOptions& options) {
    WatchdogState& s = watchdog_state();
    std::lock_guard<std::mutex> lock(s.state_mutex);
    if (s.thread.joinable()) return;
    // Negative turns the watchdog off, 0 takes the setting and a positive value is used as it is.
    const double threshold = options.threshold_s < 0.0    ? 0.0
                             : options.threshold_s == 0.0 ? get_double("diag", "watchdog_seconds", 10.0)
                                                          : options.threshold_s;
    // Written as a negation so that a NaN from the setting also means off.
    if (!(threshold > 0.0)) return;
    const double boot = get_double("diag", "watchdog_boot_seconds", 60.0);
    s.threshold_s = threshold;
    // Never shorter than the normal threshold: 90 s with a boot setting of 60 s gives 90 s for
    // both.
    s.boot_threshold_s = boot > threshold ? boot : threshold;
    s.poll_ms = options.poll_ms ? options.poll_ms : 1;
    // Null picks the default path; an empty string is kept and means that no file is written.
    s.report_path = options.report_path ? options.report_path : freeze_report_path();
    s.trigger_path = dump_trigger_path();
    s.callback = options.callback;
    s.user_value = options.user_value;
    // Clears the request of an earlier stop_watchdog, which would otherwise end the new thread at
    // its first wait.
    s.stop.reset();
    s.thread = std::thread(watchdog_thread, std::ref(s));
    log_message(LOG_INFO, "watchdog",
                "started: threshold %.1f s (%.1f s before the first frame), poll %u ms, report file %s",
                s.threshold_s, s.boot_threshold_s, s.poll_ms,
                s.report_path.empty() ? "(none)" : s.report_path.c_str());
}

void stop_watchdog() {
    WatchdogState& s = watchdog_state();
    std::lock_guard<std::mutex> lock(s.state_mutex);
    if (!s.thread.joinable()) return;
    s.stop.request();
    // May wait for a report in progress. The join under state_mutex can finish because the
    // thread's own code does not take that lock. Afterwards the thread is no longer joinable, so
    // start_watchdog works again.
    s.thread.join();
}

bool watchdog_running() {
    WatchdogState& s = watchdog_state();
    std::lock_guard<std::mutex> lock(s.state_mutex);
    return s.thread.joinable();
}

} // namespace zelk
