// The harness frame step's memory hash over a 64 MiB region against a plain read of the same
// pages, and a frame step writing its trace line against fprintf of the same fields.
#include "core/config.h"
#include "platform/vmem.h"
#include "tt/frame_step.h"
#include "tt/tt_harness.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

using namespace zelk;

namespace {

// Both memory benchmarks reach the region by this fixed address, so the plain read and the hash
// cover the same pages.
constexpr uint64_t kBase = 0x5c0000000000ull;
// 64 * 1048576 = 67108864 bytes, which the plain read walks as 8388608 words of eight bytes.
constexpr uint64_t kSize = 64ull << 20;

// The static runs the reserve and the commit once, and later callers get the stored result. The
// range is therefore not reserved twice, and a failure is not tried again.
bool map_region() {
    static bool mapped = platform::vmem_reserve(kBase, kSize) &&
                         platform::vmem_commit(kBase, kSize, platform::PageProt::read_write, nullptr, true);
    return mapped;
}

void BM_PlainRead64MiB(benchmark::State& state) {
    if (!map_region()) return state.SkipWithError("cannot map");
    // volatile obliges the compiler to make each 8-byte load, so the sum cannot be reduced to
    // fewer reads.
    const auto* words = reinterpret_cast<const volatile uint64_t*>(kBase);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t i = 0; i < kSize / 8; ++i)
            sum += words[i];
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_PlainRead64MiB)->Unit(benchmark::kMillisecond);

void BM_HashRegion64MiB(benchmark::State& state) {
    if (!map_region()) return state.SkipWithError("cannot map");
    // The regions live in the shared harness, so they are set before the timed loop and cleared
    // after it; otherwise this one would still be set when the frame step benchmark runs.
    tt::tt_harness().hash_regions = {{kBase, kSize, ""}};
    for (auto _ : state)
        benchmark::DoNotOptimize(tt::hash_memory_regions(1));
    tt::tt_harness().hash_regions.clear();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_HashRegion64MiB)->Unit(benchmark::kMillisecond);

void BM_FprintfSameFields(benchmark::State& state) {
    std::FILE* f = std::fopen("/dev/null", "wb");
    uint64_t frame = 0;
    for (auto _ : state) {
        std::fprintf(f, "{\"f\":%llu,\"h\":\"%016llx\",\"t\":%llu,\"ms\":%.3f}\n", (unsigned long long)frame,
                     (unsigned long long)(frame * 0x9e3779b97f4a7c15ull),
                     (unsigned long long)(1920000000ull + frame), 16.667);
        ++frame;
    }
    std::fclose(f);
}
BENCHMARK(BM_FprintfSameFields);

void BM_FrameStepTraceLine(benchmark::State& state) {
    // The library may call this function several times while it looks for an iteration count, so
    // the set-up sits in a static. The settings are stored before tt_configure is called.
    static bool configured = [] {
        std::string out = (std::filesystem::temp_directory_path() / "bench_tt_out").string();
        set_setting("test", "out", out);
        set_setting("test", "trace", "/dev/null");
        set_setting("test", "deterministic", "1");
        set_setting("test", "wall_timeout_s", "0");
        return tt::tt_configure();
    }();
    if (!configured) return state.SkipWithError("harness not configured");
    for (auto _ : state)
        tt::tt_frame_step(nullptr);
}
BENCHMARK(BM_FrameStepTraceLine);

} // namespace

BENCHMARK_MAIN();
