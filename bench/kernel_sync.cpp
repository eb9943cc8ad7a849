// Costs of the kernel's synchronisation, each beside its host reference in the same run:
// the contended guest mutex hand-off (ArbitrateLock/ArbitrateUnlock) against a FIFO ticket
// lock (which hands off as the guest mutex does), a raw futex mutex (which lets the releasing
// thread take the lock straight back) and std::mutex; the condition-variable ping-pong
// (WaitProcessWideKeyAtomic / SignalProcessWideKey) against std::condition_variable; the
// SignalEvent -> WaitSynchronization round trip against an eventfd pair; and sleep_precise's
// overshoot and processor use against clock_nanosleep.
// The guest variants run with the kernel's default waiting settings; the locks run with 2, 4 and
// 8 threads, and every two-thread benchmark also with its threads on one processor (cpu1:1),
// where its time is the cost of the hand-off itself rather than the machine's wake-up latency.
// Counters per iteration: handoffs (the lock changed hands) and csw (context switches of the
// process). On a busy machine the partner threads are preempted and the locks stop being
// contended (handoffs falls far below 1, the figures are then those of a lock taken alone): run
// it under `chrt -f 10` and `taskset` with a processor for each thread (ahead of the other work,
// e.g. `chrt -f 10 taskset -c 4-7` for four threads) to measure the hand-offs themselves.
#include "guest/address_space.h"
#include "kernel/kernel_lock.h"
#include "kernel/process_svc.h"
#include "kernel/svc_table.h"
#include "platform/sync.h"

#include "platform/threads.h"

#include "guest_mutex.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace zelk;

uint64_t guest_words() {
    static uint64_t block = [] {
        kernel::register_svc_handlers();
        uint64_t b = mem::alloc_kernel(0x1000, 0x1000);
        return b;
    }();
    std::memset(reinterpret_cast<void*>(block), 0, 0x1000);
    return block;
}

using bench_guest::guest_lock;
using bench_guest::guest_unlock;
using bench_guest::kWaiters;
using bench_guest::svc;
using bench_guest::word;

uint64_t context_switches() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<uint64_t>(r.ru_nvcsw + r.ru_nivcsw);
}

// Pins the calling thread to one processor while it lives (when asked), restoring its mask.
class OneProcessor {
  public:
    OneProcessor(bool on, int processor) : thread_(zelk::platform::adopt_current_thread()) {
        saved_ = zelk::platform::thread_affinity(thread_);
        if (on) zelk::platform::set_thread_affinity(thread_, 1ull << processor);
    }
    ~OneProcessor() {
        if (saved_) zelk::platform::set_thread_affinity(thread_, saved_);
        zelk::platform::release_host_thread(thread_);
    }

  private:
    zelk::platform::HostThread* thread_;
    uint64_t saved_ = 0;
};

int chosen_processor() {
    int p = zelk::platform::current_processor();
    return p < 0 ? 0 : p;
}

// Context switches per iteration, counted over the whole run of a two-thread benchmark.
class SwitchCounter {
  public:
    SwitchCounter() : start_(context_switches()) {}
    void report(benchmark::State& state) {
        state.counters["csw"] =
            benchmark::Counter(static_cast<double>(context_switches() - start_) /
                               static_cast<double>(std::max<int64_t>(state.iterations(), 1)));
    }

  private:
    uint64_t start_;
};

// A FIFO ticket lock: each locker draws a ticket and waits (on a futex) until it is served,
// so every contended unlock hands the lock to the next in line.
struct TicketLock {
    std::atomic<uint32_t> next{0}, serving{0};
    void lock() {
        uint32_t mine = next.fetch_add(1);
        for (;;) {
            uint32_t now = serving.load(std::memory_order_acquire);
            if (now == mine) return;
            platform::futex_wait(&serving, now, -1);
        }
    }
    void unlock() {
        uint32_t now = serving.fetch_add(1, std::memory_order_release) + 1;
        if (next.load(std::memory_order_relaxed) != now) platform::futex_wake(&serving, 1 << 30);
    }
};

// A three-state futex mutex (0 free, 1 locked, 2 locked with waiters).
struct FutexMutex {
    std::atomic<uint32_t> v{0};
    void lock() {
        uint32_t c = 0;
        if (v.compare_exchange_strong(c, 1)) return;
        if (c != 2) c = v.exchange(2);
        while (c != 0) {
            platform::futex_wait(&v, 2, -1);
            c = v.exchange(2);
        }
    }
    void unlock() {
        if (v.exchange(0) == 2) platform::futex_wake(&v, 1);
    }
};

// A little work per pass, a dependent chain the compiler cannot fold; more inside the lock than
// outside, so that another thread already waits for the lock when it is released.
void work(int steps) {
    uint64_t x = 1;
    for (int i = 0; i < steps; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        benchmark::DoNotOptimize(x);
    }
}
constexpr int kWorkInside = 400, kWorkOutside = 100;

// Threads take turns on one lock, working a little inside and outside it; the time is per take
// of the measuring thread. one_cpu: every thread on one processor, the holder yielding inside
// the lock so that the others run and contend for it. Counter handoffs: the share of the
// measuring thread's takes that found another thread the last holder.
template <typename Lock, typename Unlock>
void contended(benchmark::State& state, int threads, bool one_cpu, Lock lock, Unlock unlock) {
    int processor = chosen_processor();
    OneProcessor pin(one_cpu, processor);
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    uint32_t last = 0; // written under the lock
    uint64_t handoffs = 0;
    auto pass = [&](GuestContext* c, uint32_t me) {
        lock(c, me);
        bool changed = last != me;
        last = me;
        work(kWorkInside);
        if (one_cpu) std::this_thread::yield();
        unlock(c, me);
        work(kWorkOutside);
        return changed;
    };
    std::vector<std::thread> partners;
    for (int i = 1; i < threads; ++i)
        partners.emplace_back([&, i] {
            OneProcessor partner_pin(one_cpu, processor);
            GuestContext c{};
            started.fetch_add(1);
            while (!stop.load(std::memory_order_relaxed))
                pass(&c, static_cast<uint32_t>(i + 1));
        });
    while (started.load() != threads - 1) // a partner still starting would leave the lock uncontended
        std::this_thread::yield();
    GuestContext c{};
    SwitchCounter switches;
    for (auto _ : state)
        handoffs += pass(&c, 1);
    switches.report(state);
    state.counters["handoffs"] = benchmark::Counter(
        static_cast<double>(handoffs) / static_cast<double>(std::max<int64_t>(state.iterations(), 1)));
    stop = true;
    for (std::thread& t : partners)
        t.join();
}

// threads, cpu1 (cpu1 with two threads only).
void lock_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"threads", "cpu1"})->Args({2, 0})->Args({4, 0})->Args({8, 0})->Args({2, 1})->UseRealTime();
}

// The guest mutex with the kernel's default waiting settings.
void BM_GuestMutexContended(benchmark::State& state) {
    uint64_t m = guest_words();
    contended(
        state, static_cast<int>(state.range(0)), state.range(1) != 0,
        [&](GuestContext* c, uint32_t tag) { guest_lock(c, m, 0x100 + tag); },
        [&](GuestContext* c, uint32_t tag) { guest_unlock(c, m, 0x100 + tag); });
}
BENCHMARK(BM_GuestMutexContended)->Apply(lock_args);

void BM_TicketLockContended(benchmark::State& state) {
    TicketLock t;
    contended(
        state, static_cast<int>(state.range(0)), state.range(1) != 0,
        [&](GuestContext*, uint32_t) { t.lock(); }, [&](GuestContext*, uint32_t) { t.unlock(); });
}
BENCHMARK(BM_TicketLockContended)->Apply(lock_args);

void BM_FutexMutexContended(benchmark::State& state) {
    FutexMutex f;
    contended(
        state, static_cast<int>(state.range(0)), state.range(1) != 0,
        [&](GuestContext*, uint32_t) { f.lock(); }, [&](GuestContext*, uint32_t) { f.unlock(); });
}
BENCHMARK(BM_FutexMutexContended)->Apply(lock_args);

void BM_StdMutexContended(benchmark::State& state) {
    std::mutex m;
    contended(
        state, static_cast<int>(state.range(0)), state.range(1) != 0,
        [&](GuestContext*, uint32_t) { m.lock(); }, [&](GuestContext*, uint32_t) { m.unlock(); });
}
BENCHMARK(BM_StdMutexContended)->Apply(lock_args);

// Ping-pong: a turn word flips between the two threads under the mutex; each waits on the
// condition variable for its turn and signals the other.
void BM_GuestCondVarPingPong(benchmark::State& state) {
    bool one_cpu = state.range(0) != 0;
    int processor = chosen_processor();
    OneProcessor pin(one_cpu, processor);
    uint64_t b = guest_words();
    uint64_t m = b, key = b + 4;
    uint32_t* turn = reinterpret_cast<uint32_t*>(b + 8);
    std::atomic<bool> stop{false};
    auto wait_turn = [&](GuestContext* c, uint32_t me) {
        uint32_t tag = 0x100 + me;
        guest_lock(c, m, tag);
        while (*turn != me && !stop.load(std::memory_order_relaxed)) {
            uint32_t r = svc(c, 0x1C, {m, key, tag, 100000000});
            if (r != 0 || (word(m).load() & ~kWaiters) != tag) guest_lock(c, m, tag);
        }
        *turn = 1 - me;
        svc(c, 0x1D, {key, 1});
        guest_unlock(c, m, tag);
    };
    std::thread partner([&] {
        OneProcessor partner_pin(one_cpu, processor);
        GuestContext c{};
        while (!stop.load(std::memory_order_relaxed))
            wait_turn(&c, 1);
    });
    GuestContext c{};
    SwitchCounter switches;
    for (auto _ : state)
        wait_turn(&c, 0);
    switches.report(state);
    stop = true;
    svc(&c, 0x1D, {key, static_cast<uint64_t>(-1)});
    partner.join();
}
BENCHMARK(BM_GuestCondVarPingPong)->ArgName("cpu1")->Arg(0)->Arg(1)->UseRealTime();

void BM_StdCondVarPingPong(benchmark::State& state) {
    bool one_cpu = state.range(0) != 0;
    int processor = chosen_processor();
    OneProcessor pin(one_cpu, processor);
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;
    bool stop = false;
    auto wait_turn = [&](int me) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return turn == me || stop; });
        turn = 1 - me;
        cv.notify_one();
    };
    std::thread partner([&] {
        OneProcessor partner_pin(one_cpu, processor);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m);
                if (stop) return;
            }
            wait_turn(1);
        }
    });
    SwitchCounter switches;
    for (auto _ : state)
        wait_turn(0);
    switches.report(state);
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_all();
    partner.join();
}
BENCHMARK(BM_StdCondVarPingPong)->ArgName("cpu1")->Arg(0)->Arg(1)->UseRealTime();

// Round trip: signal the partner's event, wait for its answer on ours.
void event_round_trips(benchmark::State& state, bool one_cpu, uint64_t b);

// idle: threads waiting meanwhile on an event nobody signals; a signal must not wake them.
void BM_EventRoundTrip(benchmark::State& state) {
    int idle = static_cast<int>(state.range(1));
    if (idle == 0) return event_round_trips(state, state.range(0) != 0, guest_words());
    GuestContext c{};
    svc(&c, 0x45, {});
    uint32_t idle_w = static_cast<uint32_t>(c.x[1]), idle_r = static_cast<uint32_t>(c.x[2]);
    uint64_t b = guest_words();
    uint64_t array = b + 0x800;
    *reinterpret_cast<uint32_t*>(array) = idle_r;
    std::atomic<int> started{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < idle; ++i)
        sleepers.emplace_back([&] {
            GuestContext s{};
            started.fetch_add(1);
            svc(&s, 0x18, {0, array, 1, ~0ull});
        });
    while (started.load() != idle)
        std::this_thread::yield();
    event_round_trips(state, state.range(0) != 0, b);
    svc(&c, 0x11, {idle_w});
    for (std::thread& t : sleepers)
        t.join();
    svc(&c, 0x16, {idle_w});
    svc(&c, 0x16, {idle_r});
}

void event_round_trips(benchmark::State& state, bool one_cpu, uint64_t b) {
    int processor = chosen_processor();
    OneProcessor pin(one_cpu, processor);
    GuestContext c{};
    svc(&c, 0x45, {});
    uint32_t ping_w = static_cast<uint32_t>(c.x[1]), ping_r = static_cast<uint32_t>(c.x[2]);
    svc(&c, 0x45, {});
    uint32_t pong_w = static_cast<uint32_t>(c.x[1]), pong_r = static_cast<uint32_t>(c.x[2]);
    uint32_t* arrays = reinterpret_cast<uint32_t*>(b + 0x100);
    arrays[0] = ping_r;
    arrays[1] = pong_r;
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        OneProcessor partner_pin(one_cpu, processor);
        GuestContext p{};
        for (;;) {
            svc(&p, 0x18, {0, reinterpret_cast<uint64_t>(&arrays[0]), 1, ~0ull});
            svc(&p, 0x17, {ping_r});
            if (stop.load()) return;
            svc(&p, 0x11, {pong_w});
        }
    });
    SwitchCounter switches;
    for (auto _ : state) {
        svc(&c, 0x11, {ping_w});
        svc(&c, 0x18, {0, reinterpret_cast<uint64_t>(&arrays[1]), 1, ~0ull});
        svc(&c, 0x17, {pong_r});
    }
    switches.report(state);
    stop = true;
    svc(&c, 0x11, {ping_w});
    partner.join();
    for (uint32_t h : {ping_w, ping_r, pong_w, pong_r})
        svc(&c, 0x16, {h});
}
BENCHMARK(BM_EventRoundTrip)
    ->ArgNames({"cpu1", "idle"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 64})
    ->UseRealTime();

void BM_EventFdRoundTrip(benchmark::State& state) {
    bool one_cpu = state.range(0) != 0;
    int processor = chosen_processor();
    OneProcessor pin(one_cpu, processor);
    int ping = platform::event_fd_create(), pong = platform::event_fd_create();
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        OneProcessor partner_pin(one_cpu, processor);
        for (;;) {
            platform::event_fd_wait(ping);
            if (stop.load()) return;
            platform::event_fd_signal(pong);
        }
    });
    SwitchCounter switches;
    for (auto _ : state) {
        platform::event_fd_signal(ping);
        platform::event_fd_wait(pong);
    }
    switches.report(state);
    stop = true;
    platform::event_fd_signal(ping);
    partner.join();
    platform::event_fd_close(ping);
    platform::event_fd_close(pong);
}
BENCHMARK(BM_EventFdRoundTrip)->ArgName("cpu1")->Arg(0)->Arg(1)->UseRealTime();

uint64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Overshoot beyond the asked time, in microseconds (median and worst), as counters beside the
// wall time.
template <typename Sleep> void sleep_overshoot(benchmark::State& state, Sleep sleep) {
    int64_t n = state.range(0) * 1000;
    std::vector<double> overs;
    overs.reserve(static_cast<size_t>(state.max_iterations));
    uint64_t cpu0 = platform::current_thread_cpu_time_ns(), wall0 = mono_ns();
    for (auto _ : state) {
        uint64_t t0 = mono_ns();
        sleep(n);
        overs.push_back(static_cast<double>(static_cast<int64_t>(mono_ns() - t0) - n) / 1000.0);
    }
    std::sort(overs.begin(), overs.end());
    state.counters["overshoot_us"] = overs[overs.size() / 2]; // the median
    state.counters["worst_us"] = overs.back();
    // Share of one processor the sleeping thread used.
    state.counters["cpu_share"] = static_cast<double>(platform::current_thread_cpu_time_ns() - cpu0) /
                                  static_cast<double>(std::max<uint64_t>(mono_ns() - wall0, 1));
}

void BM_SleepPrecise(benchmark::State& state) {
    sleep_overshoot(state, [](int64_t n) { kernel::sleep_precise(n); });
}
BENCHMARK(BM_SleepPrecise)->Arg(50)->Arg(200)->Arg(1000)->Arg(16000)->UseRealTime()->Iterations(40);

void BM_ClockNanosleep(benchmark::State& state) {
    sleep_overshoot(state, [](int64_t n) {
        timespec ts{static_cast<time_t>(n / 1000000000), static_cast<long>(n % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
    });
}
BENCHMARK(BM_ClockNanosleep)->Arg(50)->Arg(200)->Arg(1000)->Arg(16000)->UseRealTime()->Iterations(40);

} // namespace

BENCHMARK_MAIN();
