// Texture content on the CPU: the untile of a 4096x4096 RGBA8 level and of a 4096x4096 BC7
// level against memcpy of the same bytes, and our BC1 encoder at levels 0, 10 and 18 against
// our BC7 encoder's preset 0 on the same 512x512 image. Bytes or texels per second are the
// "items" of each run; compare ratios within one run.
#include "gfx/nvn/textures/astc_transcode.h"
#include "gfx/nvn/textures/bc1_encoder.h"
#include "gfx/nvn/textures/texture_layout.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace zelk::nvn;

namespace {

TextureLayout level_4k(int32_t format) {
    TextureDesc d;
    d.target = kTarget2D;
    d.format = format;
    d.width = d.height = 4096;
    d.depth = 1;
    d.levels = 1;
    return compute_texture_layout(d);
}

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

void BM_MemcpyRgba8(benchmark::State& s) {
    copy(s, 37);
}
void BM_UntileRgba8(benchmark::State& s) {
    untile(s, 37);
}
void BM_MemcpyBc7(benchmark::State& s) {
    copy(s, 77);
}
void BM_UntileBc7(benchmark::State& s) {
    untile(s, 77);
}
BENCHMARK(BM_MemcpyRgba8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UntileRgba8)->Unit(benchmark::kMillisecond);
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
