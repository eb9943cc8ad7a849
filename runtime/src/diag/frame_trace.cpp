/*
 * Writes recorded trace events to a text file from a background thread while the program runs,
 * with an optional second thread that samples long gaps between frames. start_frame_trace opens
 * the file, makes the event buffer and starts the threads. About once a second the writer appends
 * what is new since its last pass, tracked by counts in the one shared TraceWriter. The stall
 * thread polls the last frame mark and writes to a file of its own. stop_frame_trace sets a flag,
 * wakes both threads and joins them; it also runs at process exit.
 */
#include "diag/frame_trace.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/trace_zones.h"
#include "diag/thread_samples.h"
#include "platform/thread_info.h"
#include "platform/thread_stats.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace zelk::diag {

namespace {

// start_lock serialises starting, stopping and the running query; wake_lock guards only stop. The
// threads take wake_lock and not start_lock, which lets stop_frame_trace join them while it holds
// start_lock.
struct TraceWriter {
    std::mutex start_lock;
    bool started = false;
    std::FILE* file = nullptr;
    std::string path;
    bool flush_locked = false;
    size_t names_written = 0, slots_written = 0;
    uint64_t events_written = 0;
    uint32_t stall_ms = 0;
    std::thread writer, stall;
    std::mutex wake_lock;
    std::condition_variable wake;
    bool stop = false;
};

// Never destroyed: the threads end in stop_frame_trace, before static destruction.
TraceWriter& writer_state() {
    static TraceWriter* w = new TraceWriter;
    return *w;
}

// Waits up to ms for a stop request; true when one came.
bool wait_stop(TraceWriter& w, uint32_t ms) {
    std::unique_lock<std::mutex> hold(w.wake_lock);
    return w.wake.wait_for(hold, std::chrono::milliseconds(ms), [&] { return w.stop; });
}

// Names, then threads, then events: a reader learns every name before its first use. The
// event count is read first, so every slot and name those events use is already visible.
void flush_trace(TraceWriter& w) {
    const uint64_t count = std::min(trace_event_count(), trace_capacity());
    const uint32_t slots = thread_slots_used();
    std::string out;
    char line[160];
    lock_zone_names();
    const size_t names = zone_name_count_locked();
    for (size_t i = w.names_written; i < names; ++i) {
        const int n = std::snprintf(line, sizeof line, "# zone %zu ", i);
        out.append(line, static_cast<size_t>(n));
        out += zone_name_locked(i);
        out += '\n';
        // With flush_locked the names go to the file one at a time under the zone-name lock, which
        // is then held until the thread lines are written too. Otherwise the lock covers only the
        // copying, and the file write comes after it.
        if (w.flush_locked) {
            std::fwrite(out.data(), 1, out.size(), w.file);
            out.clear();
        }
    }
    if (!w.flush_locked) unlock_zone_names();
    w.names_written = names;
    for (uint32_t s = static_cast<uint32_t>(w.slots_written); s < slots; ++s) {
        const std::string name = thread_slot_name(s);
        std::snprintf(line, sizeof line, "# thread %zu %u %s\n", size_t(s), unsigned(thread_slot_tid(s)),
                      name.c_str());
        out += line;
    }
    w.slots_written = slots;
    std::fwrite(out.data(), 1, out.size(), w.file);
    if (w.flush_locked) unlock_zone_names();
    // Only events past the last pass are written: with 500 written and 800 recorded, this pass
    // adds 500 to 799.
    if (count > w.events_written) write_trace_events(w.file, trace_events(), w.events_written, count);
    w.events_written = std::max(w.events_written, count);
    std::fflush(w.file);
}

// Ten waits of 100 ms make about one second between passes. A stop is acted on only after the
// flush, so events counted by that last pass still reach the file.
void writer_thread(TraceWriter& w) {
    platform::set_current_thread_name("trace-writer");
    for (;;) {
        bool stop = false;
        for (int i = 0; i < 10 && !stop; ++i)
            stop = wait_stop(w, 100);
        flush_trace(w);
        if (stop) return;
    }
}

std::vector<ThreadCpu> snapshot_or_empty() {
    return thread_cpu_snapshot();
}

// Owns file and closes it on the way out. Each new frame mark ends the current gap, takes a new
// CPU baseline and resets the sample count; while the mark stays the same, at most four samples
// are written.
void stall_thread(TraceWriter& w, std::FILE* file) {
    platform::set_current_thread_name("trace-stall");
    std::vector<ThreadCpu> baseline = snapshot_or_empty();
    uint64_t seen_frame = 0;
    int sample = 0;
    while (!wait_stop(w, 3)) {
        const uint64_t frame = last_frame_mark_ns();
        if (frame == 0) continue;
        if (frame != seen_frame) {
            // Only a gap that produced a sample gets an end report, measured against the baseline
            // taken when its opening frame was seen.
            if (sample > 0 && seen_frame != 0) {
                std::vector<ThreadCpu> now = snapshot_or_empty();
                std::fprintf(file,
                             "--- stall ended: %.1f ms between frames; CPU ms per thread in that time:\n%s",
                             double(frame - seen_frame) / 1e6, describe_stall_cpu(baseline, now).c_str());
                std::fflush(file);
            }
            baseline = snapshot_or_empty();
            seen_frame = frame;
            sample = 0;
            continue;
        }
        if (sample >= 4) continue;
        const uint64_t now = now_ns();
        const double gap_ms = double(now - frame) / 1e6;
        // Samples within one gap are 12 ms apart: with stall_ms at 50 they fall due at 50, 62, 74
        // and 86 ms.
        if (gap_ms < double(w.stall_ms) + 12.0 * sample) continue;
        std::string text;
        describe_recent_files(text);
        std::fprintf(file, "=== stall sample %d at t=%llu ns, %.1f ms since the last frame\n%s\n", sample,
                     static_cast<unsigned long long>(now), gap_ms, text.c_str());
        std::fflush(file);
        ++sample;
    }
    std::fclose(file);
}

void stop_at_exit() {
    stop_frame_trace();
}

} // namespace

void write_trace_events(std::FILE* file, const TraceEvent* events, uint64_t from, uint64_t to) {
    std::string out;
    out.reserve(1 << 20);
    char line[96];
    for (uint64_t i = from; i < to; ++i) {
        const TraceEvent& e = events[i];
        // The longest line is 20 digits, four numbers of up to 10 digits, four spaces and a
        // newline, 65 characters in all, so it fits the buffer and n is its full length.
        const int n =
            std::snprintf(line, sizeof line, "%llu %u %u %u %u\n", static_cast<unsigned long long>(e.start),
                          e.duration, unsigned(e.slot), unsigned(e.zone), e.value);
        out.append(line, static_cast<size_t>(n));
        if (out.size() > 1048575) {
            std::fwrite(out.data(), 1, out.size(), file);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), file);
}

std::vector<ThreadCpu> thread_cpu_snapshot() {
    const uint64_t pid = platform::self_process_id();
    // Each thread has an entry under the task directory laid out like a process under /proc, so
    // the process-name reader can take that directory as its root.
    const std::string task_root = "/proc/" + std::to_string(pid) + "/task";
    std::vector<ThreadCpu> out;
    for (const platform::TaskSample& t : platform::read_process_tasks("/proc", pid, false))
        out.push_back(ThreadCpu{platform::read_process_name(task_root, t.tid), t.tid, t.cpu_ns});
    return out;
}

std::string describe_stall_cpu(const std::vector<ThreadCpu>& before, const std::vector<ThreadCpu>& after) {
    std::vector<std::pair<double, const ThreadCpu*>> spent;
    // Threads are matched by id, so one that began or ended between the snapshots is left out.
    // 12,000,000 ns before and 30,500,000 ns after give 18.5 ms.
    for (const ThreadCpu& a : after)
        for (const ThreadCpu& b : before)
            if (a.tid == b.tid && a.cpu_ns >= b.cpu_ns)
                spent.emplace_back(double(a.cpu_ns - b.cpu_ns) / 1e6, &a);
    std::stable_sort(spent.begin(), spent.end(),
                     [](const auto& x, const auto& y) { return x.first > y.first; });
    std::string text;
    char line[128];
    for (size_t i = 0; i < spent.size() && i < 6; ++i) {
        std::snprintf(line, sizeof line, "    cpu %-12s %7.1f ms\n", spent[i].second->name.c_str(),
                      spent[i].first);
        text += line;
    }
    return text;
}

void start_frame_trace() {
    TraceWriter& w = writer_state();
    std::lock_guard<std::mutex> hold(w.start_lock);
    if (w.started) return;
    const std::string path = get_string("prof", "trace", "");
    if (path.empty()) return;
    const int64_t capacity = get_int("prof", "trace_events", 6000000);
    if (capacity <= 0) return;
    if (!w.file) {
        w.file = std::fopen(path.c_str(), "wb");
        if (!w.file) return;
    }
    if (!start_trace_buffer(static_cast<uint64_t>(capacity))) {
        std::fclose(w.file);
        w.file = nullptr;
        return;
    }
    // From here on further starts return at once, even after a stop, since nothing clears started.
    w.started = true;
    w.path = path;
    w.flush_locked = get_bool("prof", "trace_flush_locked", false);
    {
        std::lock_guard<std::mutex> wake(w.wake_lock);
        w.stop = false;
    }
    w.writer = std::thread(writer_thread, std::ref(w));
    const int64_t stall_ms = get_int("prof", "stall_ms", 0);
    if (stall_ms > 0) {
        w.stall_ms = static_cast<uint32_t>(std::min<int64_t>(stall_ms, 0xFFFFFFFF));
        if (std::FILE* stacks = std::fopen((path + ".stacks").c_str(), "wb"))
            w.stall = std::thread(stall_thread, std::ref(w), stacks);
    }
    static bool exit_hook = false;
    if (!exit_hook) exit_hook = std::atexit(stop_at_exit) == 0;
    log_message(LOG_INFO, "prof", "frame trace on: %s (%zu events)", path.c_str(), size_t(capacity));
}

void stop_frame_trace() {
    TraceWriter& w = writer_state();
    std::lock_guard<std::mutex> hold(w.start_lock);
    if (!w.writer.joinable() && !w.stall.joinable()) return;
    {
        // Changing the flag under wake_lock keeps a thread from missing the notification between
        // its test of stop and its sleep.
        std::lock_guard<std::mutex> wake(w.wake_lock);
        w.stop = true;
    }
    w.wake.notify_all();
    if (w.stall.joinable()) w.stall.join();
    if (w.writer.joinable()) w.writer.join(); // its last pass flushes after the stop
    // Events recorded after the stop are no longer written; tracing itself stays on.
}

bool frame_trace_running() {
    TraceWriter& w = writer_state();
    std::lock_guard<std::mutex> hold(w.start_lock);
    return w.writer.joinable();
}

} // namespace zelk::diag
