// The frame trace and the sampling profiler's costs, each against a reference in the same run:
// - a zone opened and closed with tracing off, and on, against an empty call and against a
//   relaxed fetch_add plus a 24-byte store (the least an event can cost);
// - the trace writer's event lines against a plain fprintf loop of the same lines;
// - the wall time of a spinning fixture (this program run again with --spin) under our
//   sampling profiler and under `perf record -F`, at 500 and 2000 Hz, against no profiler.
// Tracing cannot be turned off once on, so the "off" cases are registered first.
#include <benchmark/benchmark.h>

#include "core/config.h"
#include "core/metrics.h"
#include "core/trace_zones.h"
#include "diag/frame_trace.h"
#include "diag/report_threads.h"
#include "diag/sampling_profiler.h"
#include "kernel/kthread.h"
#include "platform/process.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace zelk;

std::string g_self;

__attribute__((noinline)) void empty_call(uint64_t v) {
    benchmark::DoNotOptimize(v);
}

void BM_EmptyCall(benchmark::State& state) {
    uint64_t i = 0;
    for (auto _ : state)
        empty_call(++i);
}
BENCHMARK(BM_EmptyCall);

std::atomic<uint64_t> g_counter{0};
TraceEvent g_ring[4096];

void BM_FetchAddAndStore(benchmark::State& state) {
    for (auto _ : state) {
        const uint64_t i = g_counter.fetch_add(1, std::memory_order_relaxed);
        g_ring[i & 4095] = TraceEvent{i, 1, 2, 3, 4};
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FetchAddAndStore);

// Two clock reads: what a traced zone adds to the event itself.
void BM_TwoClockReads(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(now_ns());
        benchmark::DoNotOptimize(now_ns());
    }
}
BENCHMARK(BM_TwoClockReads);

void BM_ZoneTracingOff(benchmark::State& state) {
    const uint16_t zone = zone_id("bench.zone");
    for (auto _ : state) {
        Zone z(zone, 1);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ZoneTracingOff);

void BM_ZoneTracingOn(benchmark::State& state) {
    static bool on = [] {
        const auto path = std::filesystem::temp_directory_path() /
                          ("bench_trace_" + std::to_string(platform::process_id()));
        set_setting("prof", "trace", path.string());
        set_setting("prof", "trace_events", "8000000");
        diag::start_frame_trace();
        std::atexit([] {
            diag::stop_frame_trace();
            std::error_code ec;
            std::filesystem::remove(std::filesystem::temp_directory_path() /
                                        ("bench_trace_" + std::to_string(platform::process_id())),
                                    ec);
        });
        return tracing();
    }();
    if (!on) {
        state.SkipWithError("the trace did not start");
        return;
    }
    const uint16_t zone = zone_id("bench.zone");
    for (auto _ : state) {
        Zone z(zone, 1);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ZoneTracingOn)->Iterations(4000000); // stays within the buffer

std::vector<TraceEvent> sample_events(size_t n) {
    std::vector<TraceEvent> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = TraceEvent{1000000000ull + i * 977, uint32_t(i * 13), uint16_t(i % 7), uint16_t(i % 40),
                          uint32_t(i)};
    return v;
}

void BM_TraceWriterLines(benchmark::State& state) {
    const auto events = sample_events(100000);
    std::FILE* sink = std::fopen("/dev/null", "wb");
    for (auto _ : state)
        diag::write_trace_events(sink, events.data(), 0, events.size());
    std::fclose(sink);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(events.size()));
}
BENCHMARK(BM_TraceWriterLines)->Unit(benchmark::kMillisecond);

void BM_PlainFprintfLines(benchmark::State& state) {
    const auto events = sample_events(100000);
    std::FILE* sink = std::fopen("/dev/null", "wb");
    for (auto _ : state)
        for (const TraceEvent& e : events)
            std::fprintf(sink, "%llu %u %u %u %u\n", static_cast<unsigned long long>(e.start), e.duration,
                         unsigned(e.slot), unsigned(e.zone), e.value);
    std::fclose(sink);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(events.size()));
}
BENCHMARK(BM_PlainFprintfLines)->Unit(benchmark::kMillisecond);

// The spinning fixture: fixed work on a registered thread.
extern "C" __attribute__((noinline)) uint64_t spin_fixture_work(uint64_t rounds) {
    uint64_t h = 1469598103934665603ull;
    for (uint64_t i = 0; i < rounds; ++i)
        h = (h ^ i) * 1099511628211ull;
    return h;
}

int run_spin_fixture() {
    uint64_t out = 0;
    std::thread t([&] {
        kernel::register_host_thread("spin", nullptr, 0);
        out = spin_fixture_work(400000000);
        kernel::unregister_host_thread();
    });
    start_profiler(); // [prof] sample_hz from the environment; off when unset
    t.join();
    stop_profiler();
    return out == 42 ? 1 : 0;
}

void run_fixture(benchmark::State& state, const std::string& command) {
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

std::string folded_out() {
    return (std::filesystem::temp_directory_path() / "bench_diag_trace.folded").string();
}

void BM_SpinNoProfiler(benchmark::State& state) {
    run_fixture(state, "'" + g_self + "' --spin");
}
void BM_SpinOurProfiler(benchmark::State& state) {
    run_fixture(state, "ZELK_PROF_SAMPLE_HZ=" + std::to_string(state.range(0)) + " ZELK_PROF_SAMPLE_OUT='" +
                           folded_out() + "' '" + g_self + "' --spin");
}
void BM_SpinPerfRecord(benchmark::State& state) {
    run_fixture(state, "perf record -q -F " + std::to_string(state.range(0)) + " -g -o '" + folded_out() +
                           ".perf' -- '" + g_self + "' --spin > /dev/null 2>&1");
}
BENCHMARK(BM_SpinNoProfiler)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SpinOurProfiler)
    ->Arg(500)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_SpinPerfRecord)
    ->Arg(500)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    g_self = std::filesystem::canonical("/proc/self/exe").string();
    if (argc > 1 && std::strcmp(argv[1], "--spin") == 0) return run_spin_fixture();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove(folded_out(), ec);
    std::filesystem::remove(folded_out() + ".perf", ec);
    return 0;
}
