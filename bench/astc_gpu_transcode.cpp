// The GPU ASTC transcoder (decode plus BC7 encode, one synchronous run with its upload and
// read-back) on lavapipe against the CPU transcoder (astcenc's decode plus our BC7 encoder at the
// default preset, all threads) of the same 512x512 textures at 4x4 and 8x8, opaque and with alpha
// (BC7 blocks with alpha also try modes 4 and 5 on the GPU), and the GPU's BC1. Texels per second
// are the "items" of each run; compare ratios within one run. Lavapipe runs its compute on the
// same CPU cores, so this measures the shaders' work as much as any GPU.
#include "bench_device.h"
#include "gfx/nvn/textures/astc_gpu_pipelines.h"
#include "gfx/nvn/textures/astc_tool_support.h"
#include "gfx/nvn/textures/astc_transcode.h"
#include "gfx/vulkan/vk_device.h"

#include <benchmark/benchmark.h>

#include <map>

using namespace zelk;
using namespace zelk::nvn;

namespace {

constexpr uint32_t kSize = 512;

struct Setup {
    std::unique_ptr<gfx::Device> device;
    std::unique_ptr<AstcGpuPipelines> pipes;
    std::map<int, astc_test::AstcFile> files; // by block size x 2 + with alpha
};

Setup& setup() {
    static Setup* s = [] {
        auto* r = new Setup;
        const auto dir = astc_test::scratch("gpu_bench");
        const std::string size = std::to_string(kSize) + "x" + std::to_string(kSize);
        astc_test::run("python3 " QORN_SOURCE_DIR "/tools/astc_test_images.py " + dir.string() + " " + size);
        for (int b : {4, 8})
            for (int alpha : {0, 1}) {
                const auto astc = dir / ("b" + std::to_string(b) + "_" + std::to_string(alpha) + ".astc");
                astc_test::run(
                    "astcenc -cl " + (dir / ((alpha ? "alpha_" : "opaque_") + size + ".tga")).string() + " " +
                    astc.string() + " " + std::to_string(b) + "x" + std::to_string(b) + " -fastest");
                r->files[b * 2 + alpha] = astc_test::read_astc(astc);
            }
        gfx::DeviceOptions options;
        options.headless = 1;
        std::string reason;
        r->device = bench::create_device(options, &reason);
        if (r->device) {
            r->pipes = std::make_unique<AstcGpuPipelines>(*r->device);
            if (!r->pipes->build_pipelines(&reason)) r->pipes.reset();
        }
        return r;
    }();
    return *s;
}

// Arguments: block size, with alpha (0, 1), output (1 BC7, 2 BC1).
void BM_GpuTranscode(benchmark::State& state) {
    Setup& s = setup();
    const auto& f = s.files.at(int(state.range(0) * 2 + state.range(1)));
    if (!s.pipes) {
        state.SkipWithError("no lavapipe pipelines");
        return;
    }
    AstcGpuBackend::SyncResult out;
    for (auto _ : state)
        benchmark::DoNotOptimize(s.pipes->run_sync(f.blocks.data(), nullptr, f.width, f.height, f.bw, f.bh,
                                                   false, int(state.range(2)), out));
    state.SetItemsProcessed(int64_t(state.iterations()) * f.width * f.height);
}

// Arguments: block size, with alpha (0, 1).
void BM_CpuTranscode(benchmark::State& state) {
    const auto& f = setup().files.at(int(state.range(0) * 2 + state.range(1)));
    std::vector<uint8_t> out(size_t(kSize / 4) * (kSize / 4) * 16);
    const AstcImageDesc d{kTfAstc, f.width, f.height, f.bw, f.bh};
    for (auto _ : state)
        benchmark::DoNotOptimize(astc_transcode(&d, f.blocks.data(), f.blocks.size(), Bc7Options{}, nullptr,
                                                out.data(), out.size(), nullptr));
    state.SetItemsProcessed(int64_t(state.iterations()) * f.width * f.height);
}

} // namespace

BENCHMARK(BM_GpuTranscode)
    ->Args({4, 0, 1})
    ->Args({8, 0, 1})
    ->Args({4, 1, 1})
    ->Args({8, 1, 1})
    ->Args({8, 0, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CpuTranscode)
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({4, 1})
    ->Args({8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
