/*
 * Keeps running totals per guest thread of how long it blocked and how late it ran after a wake.
 * enable_wait_stats publishes the tables; until then the recording functions return at once.
 * note_wake_time stamps a wake, record_wait later measures from that stamp and clears it, and
 * snapshot_wait_stats copies the records out. The table pointer is atomic, but the maps behind it
 * rely on the kernel lock.
 */
#include "kernel/wait_stats.h"

#include "kernel/kernel_lock.h"
#include "kernel/kthread.h"
#include "platform/clock.h"

#include <atomic>
#include <unordered_map>

namespace zelk::kernel {
namespace {

struct Tables {
    std::unordered_map<const KThread*, WaitStats> stats;
    std::unordered_map<const KThread*, uint64_t> wake_times;
};
std::atomic<Tables*> g_tables{nullptr};

constexpr uint64_t kBucketLimitsUs[7] = {5, 10, 20, 50, 100, 200, 500};

} // namespace

void enable_wait_stats(int64_t period_seconds) {
    (void)period_seconds; // the periodic report reads snapshot_wait_stats
    Tables* expected = nullptr;
    Tables* fresh = new Tables();
    // Only the first call publishes its tables; a later one deletes its own, so the totals are
    // kept.
    if (!g_tables.compare_exchange_strong(expected, fresh)) delete fresh;
}

bool wait_stats_enabled() {
    return g_tables.load(std::memory_order_acquire) != nullptr;
}

void note_wake_time(const KThread* waiter) {
    if (Tables* t = g_tables.load(std::memory_order_acquire))
        t->wake_times[waiter] = platform::perf_counter();
}

void record_wait(KThread* waiter, int kind, uint64_t t0, bool spin_catch, bool woken, bool count_latency) {
    Tables* t = g_tables.load(std::memory_order_acquire);
    if (!t || kind < 0 || kind > 2) return;
    uint64_t now = platform::perf_counter();
    WaitStats& s = t->stats[waiter];
    bool has_short = waiter->short_name[0] != 0;
    // A label made before the short name was set is rebuilt once there is one.
    if (s.label.empty() || (has_short && s.label == waiter->name))
        s.label = has_short ? std::string(waiter->short_name) + " (" + waiter->name + ")" : waiter->name;
    s.priority = waiter->priority.load(std::memory_order_relaxed);
    s.ideal_core = waiter->ideal_core.load(std::memory_order_relaxed);
    s.core_mask = waiter->core_mask.load(std::memory_order_relaxed);
    s.blocked_count[kind] += 1;
    s.blocked_ticks[kind] += now - t0;
    if (spin_catch) s.spin_catches += 1;
    auto it = t->wake_times.find(waiter);
    if (woken && count_latency && it != t->wake_times.end()) {
        uint64_t latency = now > it->second ? now - it->second : 0;
        s.woken_count += 1;
        s.latency_sum += latency;
        if (latency > s.latency_max) s.latency_max = latency;
        uint64_t us = latency * 1000000 / platform::perf_frequency();
        int bucket = 7;
        // The first limit above the latency wins: 7 us gives bucket 1, exactly 5 us also bucket 1,
        // and 500 us or more stays in 7.
        for (int i = 0; i < 7; ++i)
            if (us < kBucketLimitsUs[i]) {
                bucket = i;
                break;
            }
        s.latency_buckets[bucket] += 1;
    }
    // Erased even if not counted, so an old stamp is not charged to the thread's next wait.
    if (it != t->wake_times.end()) t->wake_times.erase(it);
}

std::vector<WaitStats> snapshot_wait_stats() {
    std::vector<WaitStats> out;
    Tables* t = g_tables.load(std::memory_order_acquire);
    if (!t) return out;
    lock_kernel();
    for (const auto& [waiter, stats] : t->stats)
        out.push_back(stats);
    unlock_kernel();
    return out;
}

} // namespace zelk::kernel
