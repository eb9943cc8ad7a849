// How late the frame limiter ends its waits at 60, 120 and 144 Hz, and its CPU time per frame,
// against a bare clock_nanosleep(TIMER_ABSTIME) loop on the same period measured the same way;
// and the vsync thread's sleep on its 60 Hz grid against the same reference.
#include "core/metrics.h"
#include "gfx/present/frame_limiter.h"
#include "platform/clock.h"
#include "platform/threads.h"
#include "services/vi/vi_state.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

using namespace zelk;

namespace {

constexpr int kFrames = 90;

void report(benchmark::State& state, std::vector<uint64_t>& late) {
    if (late.empty()) return;
    std::sort(late.begin(), late.end());
    state.counters["late_p50_us"] = static_cast<double>(late[late.size() / 2]) / 1e3;
    state.counters["late_p99_us"] =
        static_cast<double>(late[std::min(late.size() - 1, late.size() * 99 / 100)]) / 1e3;
    state.counters["late_max_us"] = static_cast<double>(late.back()) / 1e3;
}

void BM_LimiterWait(benchmark::State& state) {
    gfx::FrameLimiter limiter;
    limiter.set_fps_target(static_cast<double>(state.range(0)));
    limiter.wait();
    std::vector<uint64_t> late;
    for (auto _ : state) {
        limiter.wait();
        late.push_back(limiter.last_lateness_ns());
    }
    report(state, late);
}
BENCHMARK(BM_LimiterWait)->Arg(60)->Arg(120)->Arg(144)->Iterations(kFrames)->Unit(benchmark::kMillisecond);

// The reference: sleep to each absolute deadline, as the limiter's own timer does.
void BM_BareNanosleep(benchmark::State& state) {
    const uint64_t period = static_cast<uint64_t>(1e9 / static_cast<double>(state.range(0)));
    uint64_t deadline = now_ns();
    std::vector<uint64_t> late;
    for (auto _ : state) {
        deadline += period;
        platform::sleep_until_perf_counter(deadline);
        const uint64_t t = now_ns();
        late.push_back(t > deadline ? t - deadline : 0);
    }
    report(state, late);
}
BENCHMARK(BM_BareNanosleep)->Arg(60)->Arg(120)->Arg(144)->Iterations(kFrames)->Unit(benchmark::kMillisecond);

void BM_VsyncTick(benchmark::State& state) {
    services::vi::VsyncSchedule s(now_ns());
    std::vector<uint64_t> late;
    for (auto _ : state) {
        const uint64_t d = s.deadline();
        services::vi::sleep_until_deadline(d);
        const uint64_t t = now_ns();
        late.push_back(t > d ? t - d : 0);
        s.woke(t);
    }
    report(state, late);
}
BENCHMARK(BM_VsyncTick)->Iterations(kFrames)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
