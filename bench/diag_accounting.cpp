// The frame-time accumulators against a bare relaxed fetch_add and a mutex-guarded add, on 1
// and 15 threads; describe_host_address against the loader's dladdr on the same addresses.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "diag/frame_time.h"
#include "diag/host_symbols.h"
#include "platform/module_list.h"

namespace {

// Shared by every thread of a run and not reset between runs; just the cost of the add matters,
// not the total.
std::atomic<uint64_t> g_bare{0};
std::mutex g_mutex;
// Read and written only with g_mutex held, which is why it can be a plain integer.
uint64_t g_guarded = 0;

void BM_AddFrameTime(benchmark::State& state) {
    for (auto _ : state)
        zelk::diag::add_frame_time(zelk::diag::kPhaseSubmit, 3);
}
BENCHMARK(BM_AddFrameTime)->Threads(1)->Threads(15);

// Each iteration pays for both halves, starting a timer and adding its time, where BM_AddFrameTime
// adds a ready value of 3.
void BM_AddPhaseTime(benchmark::State& state) {
    for (auto _ : state) {
        zelk::diag::PhaseTimer t = zelk::diag::start_phase(zelk::diag::kPhaseUploads);
        zelk::diag::add_phase_time(t);
    }
}
BENCHMARK(BM_AddPhaseTime)->Threads(1)->Threads(15);

void BM_BareRelaxedFetchAdd(benchmark::State& state) {
    for (auto _ : state)
        g_bare.fetch_add(3, std::memory_order_relaxed);
}
BENCHMARK(BM_BareRelaxedFetchAdd)->Threads(1)->Threads(15);

void BM_MutexGuardedAdd(benchmark::State& state) {
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_guarded += 3;
        // Stays inside the lock because it touches g_guarded; it keeps the compiler from dropping
        // the addition.
        benchmark::DoNotOptimize(g_guarded);
    }
}
BENCHMARK(BM_MutexGuardedAdd)->Threads(1)->Threads(15);

// The offsets put each address past its function's entry, so a lookup has to find the symbol from
// an inner address.
const uint64_t kAddresses[] = {reinterpret_cast<uint64_t>(&strlen) + 5,
                               reinterpret_cast<uint64_t>(&zelk::diag::add_frame_time) + 9,
                               reinterpret_cast<uint64_t>(&benchmark::Initialize) + 1};

void BM_DescribeHostAddress(benchmark::State& state) {
    // A static, so the symbols load once, before the timed loop, even when the library calls this
    // function again with more iterations.
    static size_t loaded = zelk::load_host_symbols();
    benchmark::DoNotOptimize(loaded);
    char text[512];
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(zelk::describe_host_address(kAddresses[i++ % 3], text, sizeof text));
}
BENCHMARK(BM_DescribeHostAddress);

// Walks the addresses in the same order as BM_DescribeHostAddress (0, 1, 2, 0, ...), so the two
// times compare.
void BM_Dladdr(benchmark::State& state) {
    zelk::platform::LoaderAddress out;
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(zelk::platform::loader_describe_address(kAddresses[i++ % 3], &out));
}
BENCHMARK(BM_Dladdr);

} // namespace

BENCHMARK_MAIN();
