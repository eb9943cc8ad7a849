// Texture content on the CPU: the untile of one RGBA8 level of 1024, 2048 and 4096 squared
// against memcpy of the same bytes between the same buffers (the "ratio" counter: best untile
// over best memcpy of passes in alternating order), with the source just written by the game
// (warm) or out of the caches (cold); the untile of a 4096x4096 BC7 level against memcpy; and
// our BC1 encoder at levels 0, 10 and 18 against our BC7 encoder's preset 0 on the same 512x512
// image. Bytes or texels per second are the "items" of each run; compare ratios within one run.
#include "gfx/nvn/textures/astc_transcode.h"
#include "gfx/nvn/textures/bc1_encoder.h"
#include "gfx/nvn/textures/texture_layout.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

using namespace zelk::nvn;

namespace {

TextureLayout square_level(int32_t format, int32_t side) {
    TextureDesc d;
    d.target = kTarget2D;
    d.format = format;
    d.width = d.height = side;
    d.depth = 1;
    d.levels = 1;
    return compute_texture_layout(d);
}

TextureLayout level_4k(int32_t format) {
    return square_level(format, 4096);
}

// Writes every line of the buffer back to memory and drops it from the caches.
void flush(const std::vector<uint8_t>& v) {
    for (size_t i = 0; i < v.size(); i += 64)
        _mm_clflush(const_cast<uint8_t*>(v.data() + i));
    _mm_mfence();
}

// One RGBA8 level of side x side: passes of the untile and of memcpy between the same two
// buffers, in alternating order, each after the source was written (warm: in the caches as
// far as it fits, as after the game wrote it) or after both buffers left the caches (cold).
void BM_UntileRgba8VsMemcpy(benchmark::State& state) {
    const int32_t side = int32_t(state.range(0));
    const bool cold = state.range(1) != 0;
    const int passes = side <= 1024 ? 24 : side <= 2048 ? 8 : 4;
    const TextureLayout l = square_level(37, side);
    const size_t bytes = l.levels[0].linear_size;
    std::vector<uint8_t> src(std::max<size_t>(l.storage_size, bytes)), dst(bytes);
    uint8_t fill = 1;
    auto prepare = [&] {
        std::memset(src.data(), fill++, src.size());
        if (cold) {
            flush(src);
            flush(dst);
        }
    };
    auto timed = [&](auto&& work) {
        prepare();
        const auto t0 = std::chrono::steady_clock::now();
        work();
        benchmark::ClobberMemory();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    double best_untile = 1e9, best_copy = 1e9;
    for (auto _ : state) {
        for (int p = 0; p < passes; ++p) {
            auto untile = [&] { untile_block_linear(l, l.levels[0], src.data(), dst.data()); };
            auto copy = [&] { std::memcpy(dst.data(), src.data(), bytes); };
            if (p % 2) {
                best_copy = std::min(best_copy, timed(copy));
                best_untile = std::min(best_untile, timed(untile));
            } else {
                best_untile = std::min(best_untile, timed(untile));
                best_copy = std::min(best_copy, timed(copy));
            }
        }
        state.SetIterationTime(best_untile);
    }
    state.counters["ratio"] = best_untile / best_copy;
    state.counters["memcpy_ms"] = best_copy * 1e3;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_UntileRgba8VsMemcpy)
    ->ArgsProduct({{1024, 2048, 4096}, {0, 1}})
    ->ArgNames({"side", "cold"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void untile(benchmark::State& state, int32_t format) {
    const TextureLayout l = level_4k(format);
    std::vector<uint8_t> src(l.storage_size, 7), dst(l.levels[0].linear_size);
    for (auto _ : state) {
        untile_block_linear(l, l.levels[0], src.data(), dst.data());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(dst.size()));
}

void copy(benchmark::State& state, int32_t format) {
    const TextureLayout l = level_4k(format);
    std::vector<uint8_t> src(l.levels[0].linear_size, 7), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(dst.size()));
}

void BM_MemcpyBc7(benchmark::State& s) {
    copy(s, 77);
}
void BM_UntileBc7(benchmark::State& s) {
    untile(s, 77);
}
BENCHMARK(BM_MemcpyBc7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UntileBc7)->Unit(benchmark::kMillisecond);

constexpr uint32_t kSide = 512;

// Smooth gradients with some texture, like photographic content.
const std::vector<uint8_t>& image() {
    static const std::vector<uint8_t> img = [] {
        std::vector<uint8_t> v(kSide * kSide * 4);
        for (uint32_t y = 0; y < kSide; ++y)
            for (uint32_t x = 0; x < kSide; ++x) {
                uint8_t* p = &v[(y * kSide + x) * 4];
                p[0] = uint8_t(128 + 100 * std::sin(x * 0.05) * std::cos(y * 0.03));
                p[1] = uint8_t((x + y) / 4 + ((x * 7 + y * 13) % 17));
                p[2] = uint8_t(255 - y / 2);
                p[3] = 255;
            }
        return v;
    }();
    return img;
}

void BM_Bc1Encode(benchmark::State& state) {
    const auto& img = image();
    std::vector<uint8_t> out(kSide / 4 * kSide / 4 * 8);
    for (auto _ : state)
        encode_bc1_image(kSide, kSide, img.data(), int(state.range(0)), out.data(), out.size(), 1);
    state.SetItemsProcessed(int64_t(state.iterations()) * kSide * kSide);
}
BENCHMARK(BM_Bc1Encode)->Arg(0)->Arg(10)->Arg(18)->Unit(benchmark::kMillisecond);

void BM_Bc7EncodePreset0(benchmark::State& state) {
    const auto& img = image();
    std::vector<uint8_t> out(kSide / 4 * kSide / 4 * 16);
    for (auto _ : state)
        bc7_encode_cpu(kSide, kSide, img.data(), Bc7Options{0, 1, 0, 0}, out.data(), out.size(), nullptr);
    state.SetItemsProcessed(int64_t(state.iterations()) * kSide * kSide);
}
BENCHMARK(BM_Bc7EncodePreset0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
