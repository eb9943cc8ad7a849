#pragma once
// Per-thread wait statistics ([kernel] wait_stats above 0): blocked counts and times per kind
// of wait, spin catches and the wake latency. Kept under the kernel lock.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::kernel {

class KThread;

struct WaitStats {
    std::string label;
    int32_t priority = 0;
    int32_t ideal_core = 0;
    uint64_t core_mask = 0;
    uint64_t blocked_count[3] = {}; // 0 address, 1 mutex, 2 key
    uint64_t blocked_ticks[3] = {};
    uint64_t woken_count = 0;
    uint64_t spin_catches = 0;
    uint64_t latency_sum = 0;
    uint64_t latency_max = 0;
    uint64_t latency_buckets[8] = {}; // below 5, 10, 20, 50, 100, 200, 500 us, and the rest
};

void enable_wait_stats(int64_t period_seconds);
bool wait_stats_enabled();
// Both with the kernel lock held.
void note_wake_time(const KThread* waiter);
void record_wait(KThread* waiter, int kind, uint64_t t0, bool spin_catch, bool woken, bool count_latency);
// A copy of every record (takes the kernel lock).
std::vector<WaitStats> snapshot_wait_stats();

} // namespace zelk::kernel
