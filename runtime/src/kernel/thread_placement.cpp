// Placement until the scheduling policy lands: every console core maps onto every host
// processor (the host scheduler balances them), and guest priorities map onto host levels.
#include "kernel/thread_placement.h"

#include "core/log.h"
#include "kernel/kthread.h"
#include "platform/threads.h"

#include <atomic>

namespace zelk::kernel {
namespace {

struct LevelRow {
    int32_t below; // guest priorities below this number get the level
    int level;
};
constexpr LevelRow kLevels[] = {{28, 2}, {40, 1}, {48, 0}, {56, -1}, {64, -2}};

std::atomic<bool> g_raise_refused_logged{false};

} // namespace

int host_priority_level(int32_t guest_priority) {
    for (const LevelRow& row : kLevels)
        if (guest_priority < row.below) return row.level;
    return -2;
}

void apply_thread_placement(KThread& thread) {
    if (!thread.host_thread) return;
    int level = host_priority_level(thread.priority);
    if (!platform::set_thread_priority_level(thread.host_thread, level)) {
        // Raising needs a privilege players rarely grant; the thread keeps running as it is.
        if (!g_raise_refused_logged.exchange(true))
            log_message(LOG_WARN, "sched", "the system refused host priority level %d (nice %d) for %s; "
                        "threads keep their current priority", level, platform::nice_for_priority_level(level),
                        thread.name.c_str());
    }
    thread.host_affinity.store(platform::thread_affinity(thread.host_thread), std::memory_order_relaxed);
}

} // namespace zelk::kernel
