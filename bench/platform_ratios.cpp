// The hand-off of a contended guest mutex through ArbitrateLock and ArbitrateUnlock, beside the
// same two-thread pattern on std::mutex. Built for Linux and for Windows alike, as is
// guest_calls.cpp, so that tools/wine-bench.sh can set the Windows build under Wine against the
// Linux build in one run.
#include "guest/address_space.h"
#include "kernel/process_svc.h"
#include "kernel/svc_table.h"

#include "guest_mutex.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using namespace zelk;

void setup() {
    static bool done = [] {
        kernel::register_svc_handlers();
        return true;
    }();
    (void)done;
}

using bench_guest::guest_lock;
using bench_guest::guest_unlock;

// Two threads take strict turns through one lock: each pass, the thread whose turn it is (read
// under the lock) gives the turn to the other, so every iteration hands the lock over and back
// while the other thread keeps contending for it.
template <typename Lock, typename Unlock> void handoffs(benchmark::State& state, Lock lock, Unlock unlock) {
    std::atomic<bool> stop{false};
    int turn = 1; // read and written under the lock
    std::thread partner([&] {
        GuestContext c{};
        while (!stop.load(std::memory_order_relaxed)) {
            lock(&c, 2);
            if (turn == 2) turn = 1;
            benchmark::ClobberMemory();
            unlock(&c, 2);
        }
    });
    GuestContext c{};
    for (auto _ : state) {
        for (bool mine = false; !mine;) {
            lock(&c, 1);
            mine = turn == 1;
            if (mine) turn = 2;
            benchmark::ClobberMemory();
            unlock(&c, 1);
        }
    }
    stop = true;
    partner.join();
}

void BM_ArbitrateLockHandoff(benchmark::State& state) {
    setup();
    static uint64_t m = mem::alloc_kernel(0x1000, 0x1000);
    std::memset(reinterpret_cast<void*>(m), 0, 0x1000);
    handoffs(
        state, [&](GuestContext* c, uint32_t tag) { guest_lock(c, m, 0x100 + tag); },
        [&](GuestContext* c, uint32_t tag) { guest_unlock(c, m, 0x100 + tag); });
}

void BM_StdMutexHandoff(benchmark::State& state) {
    std::mutex mu;
    handoffs(
        state, [&](GuestContext*, uint32_t) { mu.lock(); }, [&](GuestContext*, uint32_t) { mu.unlock(); });
}

} // namespace

BENCHMARK(BM_ArbitrateLockHandoff)->UseRealTime();
BENCHMARK(BM_StdMutexHandoff)->UseRealTime();
BENCHMARK_MAIN();
