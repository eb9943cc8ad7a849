// The samplers read the kernel's own accounting: process and thread CPU times, the machine's
// idle time and the process's memory from the proc tree, through the platform layer.
#include "diag/processor_load.h"

#include "core/host_cpu.h"
#include "core/metrics.h"
#include "kernel/kthread.h"
#include "platform/thread_stats.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace zelk::diag {
namespace {

// Turns running CPU-time totals into loads by comparing each reading with the one before.
// sample_process_load gathers process, machine and memory figures and lets compute_process_load
// work out the percentages; sample_thread_load does the same per thread over a snapshot of the
// host threads and returns the busiest. Both keep their previous readings in one shared state
// under one lock, so a rate covers the time since the last call by anyone, and a first call has
// none to give.
const char* const kProcRoot = "/proc";

struct Samplers {
    std::mutex lock;
    ProcessLoadState process;
    bool has_thread_pass = false;
    uint64_t thread_wall_ns = 0;
    std::unordered_map<uint64_t, uint64_t> thread_cpu_ns;
};
Samplers& samplers() {
    static Samplers* s = new Samplers(); // leaked: a report at exit may still sample
    return *s;
}

} // namespace

ThreadSnapshot snapshot_threads() {
    ThreadSnapshot out;
    for (const kernel::HostThreadSlot& slot : kernel::list_host_threads()) {
        // An id of 0 marks a slot with no thread to read.
        if (slot.thread_id == 0) continue;
        out.push_back({slot.name, slot.thread_id, slot.context, slot.guest_id});
    }
    return out;
}

void close_thread_snapshot(ThreadSnapshot& snapshot) {
    snapshot.clear();
    snapshot.shrink_to_fit();
}

void compute_process_load(ProcessLoadState& state, const ProcessTimes& now, int32_t logical_processors,
                          LoadSample* out) {
    // On the first call, or when the clock hasn't advanced, the rate fields and valid are left as
    // the caller set them, but the reading still becomes the next baseline.
    if (state.has_previous && state.previous.wall_ns < now.wall_ns) {
        double wall = static_cast<double>(now.wall_ns - state.previous.wall_ns);
        double busy = static_cast<double>(now.process_ns) - static_cast<double>(state.previous.process_ns);
        // 2 s of CPU time over 1 s of wall time is 2.0 threads busy, which on 8 logical processors
        // is 25 %. A processor count below 2 is taken as 1, so a 0 can't divide.
        out->threads_busy = busy / wall;
        out->cpu_percent = out->threads_busy * 100.0 / (logical_processors < 2 ? 1 : logical_processors);
        if (now.all_ns != state.previous.all_ns) {
            double idle = static_cast<double>(now.idle_ns) - static_cast<double>(state.previous.idle_ns);
            double all = static_cast<double>(now.all_ns) - static_cast<double>(state.previous.all_ns);
            // With 8 s of machine time, 6 s of it idle, the result is 25 %. The clamp holds the
            // range when the idle figure steps back or outgrows the total.
            out->all_programs_percent = std::clamp((1.0 - idle / all) * 100.0, 0.0, 100.0);
        }
        out->valid = 1;
    }
    state.previous = now;
    state.has_previous = true;
}

LoadSample sample_process_load() {
    uint64_t pid = platform::self_process_id();
    ProcessTimes now;
    now.wall_ns = now_ns();
    now.process_ns = platform::read_process_cpu_ns(kProcRoot, pid);
    platform::read_system_cpu_times(kProcRoot, &now.idle_ns, &now.all_ns);
    platform::MemoryCounters mem = platform::read_memory_counters(kProcRoot, pid);
    LoadSample out;
    out.working_set = mem.working_set;
    out.committed = mem.committed;
    out.free_memory = mem.available;
    out.handles = mem.handles;
    Samplers& s = samplers();
    // The slow readings above are done before the lock; only the comparison with the shared
    // baseline needs it.
    std::lock_guard<std::mutex> lock(s.lock);
    compute_process_load(s.process, now, host_cpu_info().threads, &out);
    return out;
}

std::vector<ThreadLoad> sample_thread_load(size_t max_rows) {
    ThreadSnapshot snap = snapshot_threads();
    uint64_t pid = platform::self_process_id();
    // Read once for the whole pass, so all rows are measured over the same span.
    uint64_t now = now_ns();
    std::vector<ThreadLoad> rows;
    Samplers& s = samplers();
    {
        std::lock_guard<std::mutex> lock(s.lock);
        std::unordered_map<uint64_t, uint64_t> pass;
        bool rates = s.has_thread_pass && s.thread_wall_ns < now;
        for (const ThreadSnapshotEntry& t : snap) {
            uint64_t cpu = 0;
            // A thread that ended after the snapshot can't be read and is skipped.
            if (!platform::read_task_cpu_ns(kProcRoot, pid, t.thread_id, &cpu)) continue;
            pass[t.thread_id] = cpu;
            auto prev = s.thread_cpu_ns.find(t.thread_id);
            // The reading is already in pass, so a new thread gets its row next time. A lower time
            // than before means the id can't be the same running thread, so it gets no rate.
            if (!rates || prev == s.thread_cpu_ns.end() || cpu < prev->second) continue;
            ThreadLoad row;
            row.name = t.name.empty() ? "(unnamed)" : t.name;
            row.thread_id = static_cast<uint32_t>(t.thread_id);
            // Per cent of one processor: 50 ms of CPU time in 1 s gives 5, whatever the processor
            // count.
            row.percent =
                static_cast<double>(cpu - prev->second) * 100.0 / static_cast<double>(now - s.thread_wall_ns);
            rows.push_back(std::move(row));
        }
        // Replaces the old map instead of merging, so threads that have ended drop out and it
        // doesn't grow.
        s.thread_cpu_ns = std::move(pass);
        s.thread_wall_ns = now;
        s.has_thread_pass = true;
    }
    close_thread_snapshot(snap);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ThreadLoad& a, const ThreadLoad& b) { return a.percent > b.percent; });
    // Cut only after sorting, so the rows kept are the busiest; equal ones stay in snapshot order.
    if (rows.size() > max_rows) rows.resize(max_rows);
    return rows;
}

// Bit i stands for hardware thread i: a mask of 11 (binary 1011) gives "0, 1, 3", and 0 gives an
// empty string.
std::string hardware_thread_list(uint64_t mask) {
    std::string out;
    for (int i = 0; i < 64; ++i) {
        if (!(mask >> i & 1)) continue;
        if (!out.empty()) out += ", ";
        out += std::to_string(i);
    }
    return out;
}

} // namespace zelk::diag
