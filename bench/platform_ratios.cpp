// The runtime's hottest system paths, built for Linux and for Windows alike, so that
// tools/wine-bench.sh can set the Windows build under Wine against the Linux build in one run:
// guest_svc into an empty handler and call_indirect's flat hit (beside a direct call through a
// function pointer), and the hand-off of a contended guest mutex through ArbitrateLock and
// ArbitrateUnlock (beside the same two-thread pattern on std::mutex).
#include "guest/address_space.h"
#include "guest/lifted_module.h"
#include "kernel/process_svc.h"
#include "kernel/svc_table.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <thread>

namespace {

using namespace zelk;

__attribute__((noinline)) void leaf(GuestContext* c) { c->x[0] += 1; }

constexpr uint64_t kFlat = 0x7100000100; // a multiple of 4 in the flat range
constexpr uint32_t kWaiters = 0x40000000u;

void setup() {
    static bool done = [] {
        kernel::register_svc_handlers();
        register_lifted_function(kFlat, leaf);
        kernel::register_svc(0x90, [](GuestContext*) {});
        return true;
    }();
    (void)done;
}

void BM_DirectPointerCall(benchmark::State& state) {
    GuestContext c{};
    GuestFn volatile f = leaf;
    for (auto _ : state) f(&c);
    benchmark::DoNotOptimize(c.x[0]);
}

void BM_CallIndirectFlatHit(benchmark::State& state) {
    setup();
    GuestContext c{};
    for (auto _ : state) call_indirect(&c, kFlat);
    benchmark::DoNotOptimize(c.x[0]);
}

void BM_GuestSvcEmptyHandler(benchmark::State& state) {
    setup();
    GuestContext c{};
    for (auto _ : state) guest_svc(&c, 0x90);
}

std::atomic_ref<uint32_t> word(uint64_t a) { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(a)); }

void svc(GuestContext* c, uint32_t n, std::initializer_list<uint64_t> args) {
    int i = 0;
    for (uint64_t a : args) c->x[i++] = a;
    guest_svc(c, n);
}

// The guest library's mutex: a tag word, the waiter bit set before ArbitrateLock.
void guest_lock(GuestContext* c, uint64_t m, uint32_t tag) {
    for (;;) {
        uint32_t cur = word(m).load();
        if ((cur & ~kWaiters) == tag) return;
        if (cur == 0) {
            if (word(m).compare_exchange_strong(cur, tag)) return;
            continue;
        }
        if (!(cur & kWaiters) && !word(m).compare_exchange_strong(cur, cur | kWaiters)) continue;
        svc(c, 0x1A, {cur & ~kWaiters, m, tag});
    }
}
void guest_unlock(GuestContext* c, uint64_t m, uint32_t tag) {
    uint32_t expected = tag;
    if (!word(m).compare_exchange_strong(expected, 0)) svc(c, 0x1B, {m});
}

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
    handoffs(state, [&](GuestContext* c, uint32_t tag) { guest_lock(c, m, 0x100 + tag); },
             [&](GuestContext* c, uint32_t tag) { guest_unlock(c, m, 0x100 + tag); });
}

void BM_StdMutexHandoff(benchmark::State& state) {
    std::mutex mu;
    handoffs(state, [&](GuestContext*, uint32_t) { mu.lock(); }, [&](GuestContext*, uint32_t) { mu.unlock(); });
}

} // namespace

BENCHMARK(BM_DirectPointerCall);
BENCHMARK(BM_CallIndirectFlatHit);
BENCHMARK(BM_GuestSvcEmptyHandler);
BENCHMARK(BM_ArbitrateLockHandoff)->UseRealTime();
BENCHMARK(BM_StdMutexHandoff)->UseRealTime();
BENCHMARK_MAIN();
