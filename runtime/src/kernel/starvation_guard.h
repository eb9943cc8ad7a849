#pragma once
// The starvation guard: a host thread ("starve-guard") that polls the scheduler's view of
// every guest thread and boosts one that stays ready without running to the top priority on
// the whole processor pool for about 450 ms. Here "ready without running" is a thread in
// state R whose run time (/proc/self/task/<tid>/schedstat) did not grow since the last poll;
// the run-queue wait in the same file is only brought up to date when the thread runs again.
#include "platform/thread_stats.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelk::kernel {

class KThread;

void start_starvation_guard();
void stop_starvation_guard();
uint64_t starvation_boosts();

struct GuardParams {
    int poll_ms = 50;    // P
    int polls = 2;       // N
    int threshold = 3;   // T = N + 1
    int idle_ms = 200;   // I
    int boost_polls = 9; // B
    bool lean = true;
};
GuardParams guard_params(int64_t starvation_ms, int64_t poll_ms, int64_t idle_poll_ms, bool lean);

// A guest thread as the guard sees it. The live source turns the kernel's thread list into
// these; tests hand in plain host threads.
struct GuardThread {
    uint64_t host_tid = 0;
    std::string name;
    int32_t priority = 44;
    uint64_t core_mask = 1;
    int32_t last_processor = -1;
    std::atomic<uint8_t>* boosted = nullptr;
    std::atomic<uint64_t>* host_affinity = nullptr;
    std::atomic<int32_t>* host_priority = nullptr; // the Windows priority the boost gave
    std::function<void()> restore;                 // placement again when the boost ends
    // Runs the boost's system calls while the thread still has host_tid, one placement at a time;
    // false (nothing run) once it has ended. Null: they run at once.
    std::function<bool(const std::function<void()>&)> while_live;
    std::shared_ptr<void> keep; // keeps the owner alive while the poll runs
};
using GuardThreadSource = std::function<std::vector<GuardThread>()>;
// Replaces the kernel's thread list as the guard's source (null restores it).
void set_guard_thread_source(GuardThreadSource source);

// Per-thread aging, one call per poll and thread.
struct GuardRecord {
    uint64_t run_ns = 0;
    uint64_t wait_ns = 0;
    int ready = 0;
    int boost_polls = 0;
    bool boosted = false;
};
enum class GuardAction { None, Boost, Restore };
// sample null: the thread is missing from this poll (its record is cleared).
GuardAction guard_step(GuardRecord& record, const platform::TaskSample* sample, const GuardParams& params,
                       bool* any_ready);

// CPU figures of one poll.
struct GuardSnapshot {
    std::unordered_map<uint64_t, uint64_t> thread_ns;  // this process's threads
    std::unordered_map<uint64_t, uint64_t> process_ns; // other processes
    std::unordered_map<uint64_t, std::string> names;   // process names
};
// "a 12, b 3" lists of the growth between two snapshots, largest first.
std::string busiest_threads(const GuardSnapshot& oldest, const GuardSnapshot& newest, size_t count,
                            const std::function<std::string(uint64_t)>& name_of);
std::string busiest_processes(const GuardSnapshot& oldest, const GuardSnapshot& newest, size_t count);

// At most one report line per second; the rest are counted for the next line.
class ReportLimiter {
  public:
    // True when a line may be written now; *suppressed gets the count to report first.
    bool allow(uint64_t now_ms, uint64_t* suppressed);

  private:
    bool any_ = false;
    uint64_t last_ms_ = 0;
    uint64_t suppressed_ = 0;
};

std::string describe_host_placement(uint64_t host_tid, uint64_t host_affinity, int32_t last_processor);
void report_starved(const GuardThread& thread, const std::string& description, int ready_ms,
                    const GuardSnapshot& oldest, const GuardSnapshot& newest, uint64_t boost_number);

} // namespace zelk::kernel
