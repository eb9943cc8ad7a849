// A guest thread's life cycle through the system calls (CreateThread, StartThread, the wait for
// its end, CloseHandle), made by a host thread and by the guest main thread, against a host
// thread's create and join, and the time from the start call to the first instruction of the
// entry for each. Counters: start_to_entry_us, the median; csw, the process's context switches
// per life cycle (each wake-up of a sleeping thread is one, whatever else the machine runs);
// cpu_us, the processor time of every thread of the process per life cycle (what the work costs,
// however long a loaded machine keeps the threads waiting for a processor).
#include "kernel/main_thread.h"
#include "kernel/svc_table.h"

#include "kernel/kernel_support.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

std::atomic<int64_t> g_entered_ns{0};

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void entry(GuestContext*) {
    g_entered_ns.store(now_ns(), std::memory_order_release);
}

struct Usage {
    uint64_t switches = 0;
    double cpu_us = 0;
};

Usage usage() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    auto us = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return {static_cast<uint64_t>(r.ru_nvcsw + r.ru_nivcsw), us(r.ru_utime) + us(r.ru_stime)};
}

void report(benchmark::State& state, std::vector<double>& us, const Usage& before) {
    if (us.empty()) return;
    const Usage now = usage();
    std::sort(us.begin(), us.end());
    const double n = static_cast<double>(us.size());
    state.counters["start_to_entry_us"] = us[us.size() / 2];
    state.counters["csw"] = static_cast<double>(now.switches - before.switches) / n;
    state.counters["cpu_us"] = (now.cpu_us - before.cpu_us) / n;
}

void guest_life_cycles(benchmark::State& state) {
    static const uint64_t address = ktest::lift(entry);
    uint64_t array = ktest::guest_alloc(0x1000);
    ktest::Svc s;
    std::vector<double> us;
    const Usage before = usage();
    for (auto _ : state) {
        if (s(0x08, {0, address, 0, 0, 44, static_cast<uint64_t>(-2)}) != 0) {
            state.SkipWithError("CreateThread failed");
            break;
        }
        uint32_t h = static_cast<uint32_t>(s.x(1));
        int64_t t0 = now_ns();
        s(0x09, {h});
        *reinterpret_cast<uint32_t*>(array) = h;
        s(0x18, {0, array, 1, ~0ull});
        us.push_back(static_cast<double>(g_entered_ns.load(std::memory_order_acquire) - t0) / 1000.0);
        s(0x16, {h});
    }
    report(state, us, before);
}

// Made by a host thread that is not a guest thread.
void BM_GuestThreadLifeCycle(benchmark::State& state) {
    guest_life_cycles(state);
}
BENCHMARK(BM_GuestThreadLifeCycle)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Made by the guest main thread, as a game makes its threads.
void BM_GuestThreadLifeCycleFromGuestMain(benchmark::State& state) {
    if (!zelk::kernel::become_main_thread(0x40000, "main")) {
        state.SkipWithError("the calling thread did not become the guest main thread");
        return;
    }
    guest_life_cycles(state);
    zelk::kernel::detach_main_thread();
}
BENCHMARK(BM_GuestThreadLifeCycleFromGuestMain)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HostThreadLifeCycle(benchmark::State& state) {
    std::vector<double> us;
    const Usage before = usage();
    for (auto _ : state) {
        int64_t t0 = now_ns();
        std::thread t([] { entry(nullptr); });
        t.join();
        us.push_back(static_cast<double>(g_entered_ns.load(std::memory_order_acquire) - t0) / 1000.0);
    }
    report(state, us, before);
}
BENCHMARK(BM_HostThreadLifeCycle)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
