// ASTC content on the CPU: our BC1 encoder at levels 0, 10 and 18 against libsquish's
// compressor (range fit, cluster fit, iterative cluster fit; held to one thread as ours runs) on
// ImageMagick's wizard:, each with its PSNR as libsquish's decoder reads the blocks; the quick
// stand-in of a 1024x1024 texture with 11 levels (astcenc-made 8x8) against its full BC7
// transcode; and the alpha analysis from the block bits against a decode-and-scan of the same
// 1024x1024 4x4 texture. Texels per second are the "items" of each run; compare ratios within one
// run.
#include "gfx/nvn/textures/astc_alpha.h"
#include "gfx/nvn/textures/astc_output.h"
#include "gfx/nvn/textures/astc_tool_support.h"
#include "gfx/nvn/textures/astc_transcode.h"
#include "gfx/nvn/textures/bc1_encoder.h"
#include "gfx/nvn/textures/texture_layout.h"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <squish.h>

using namespace zelk::nvn;

namespace {

struct Data {
    std::filesystem::path dir;
    astc_test::Image wizard;
    TextureLayout mips;              // 1024x1024, 11 levels, ASTC 8x8
    std::vector<uint8_t> mip_blocks; // its untiled levels
    astc_test::AstcFile opaque_4x4;  // 1024x1024
};

TextureLayout mip_layout() {
    TextureDesc d;
    d.target = kTarget2D;
    d.width = d.height = 1024;
    d.depth = 1;
    d.levels = 11;
    d.format = 128; // ASTC 8x8
    return compute_texture_layout(d);
}

const Data& data() {
    static Data* d = [] {
        auto* r = new Data;
        r->dir = astc_test::scratch("bench_content");
        r->wizard = astc_test::magick("wizard:", r->dir);
        r->mips = mip_layout();
        r->mip_blocks.resize(r->mips.linear_size);
        for (size_t i = 0; i < r->mips.levels.size(); ++i) {
            const uint32_t side = std::max(1024u >> i, 1u);
            const std::string size = std::to_string(side) + "x" + std::to_string(side);
            const auto png = r->dir / ("l" + std::to_string(i) + ".png"),
                       astc = r->dir / ("l" + std::to_string(i) + ".astc");
            astc_test::run("convert wizard: -alpha off -resize " + size + "! " + png.string());
            astc_test::run("astcenc -cl " + png.string() + " " + astc.string() + " 8x8 -fastest");
            const auto f = astc_test::read_astc(astc);
            if (f.blocks.size() == r->mips.levels[i].linear_size)
                std::copy(f.blocks.begin(), f.blocks.end(),
                          r->mip_blocks.begin() + r->mips.levels[i].linear_offset);
        }
        const auto png = r->dir / "big.png", astc = r->dir / "big.astc";
        astc_test::run("convert wizard: -alpha off -resize 1024x1024! " + png.string());
        astc_test::run("astcenc -cl " + png.string() + " " + astc.string() + " 4x4 -fastest");
        r->opaque_4x4 = astc_test::read_astc(astc);
        return r;
    }();
    return *d;
}

// PSNR over RGB of BC1 blocks as libsquish decodes them, against the source.
double squish_psnr(const std::vector<uint8_t>& blocks) {
    const auto& w = data().wizard;
    std::vector<uint8_t> back(w.rgba.size());
    squish::DecompressImage(back.data(), int(w.width), int(w.height), blocks.data(), squish::kDxt1);
    return astc_test::psnr_rgb(w.rgba, back);
}

void BM_OurBc1(benchmark::State& state) {
    const auto& w = data().wizard;
    std::vector<uint8_t> out(size_t((w.width + 3) / 4) * ((w.height + 3) / 4) * 8);
    for (auto _ : state)
        benchmark::DoNotOptimize(encode_bc1_image(w.width, w.height, w.rgba.data(), int(state.range(0)),
                                                  out.data(), out.size(), 1));
    state.SetItemsProcessed(int64_t(state.iterations()) * w.width * w.height);
    state.counters["psnr"] = squish_psnr(out);
}
BENCHMARK(BM_OurBc1)->Arg(0)->Arg(10)->Arg(18)->Unit(benchmark::kMillisecond);

void BM_SquishBc1(benchmark::State& state) {
    static constexpr int kFits[] = {squish::kColourRangeFit, squish::kColourClusterFit,
                                    squish::kColourIterativeClusterFit};
    const auto& w = data().wizard;
    std::vector<uint8_t> out(
        size_t(squish::GetStorageRequirements(int(w.width), int(w.height), squish::kDxt1)));
    const int flags = squish::kDxt1 | kFits[state.range(0)];
    // libsquish spreads an image over every processor through OpenMP: one thread here, like ours.
    omp_set_num_threads(1);
    for (auto _ : state) {
        squish::CompressImage(w.rgba.data(), int(w.width), int(w.height), out.data(), flags);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * w.width * w.height);
    state.counters["psnr"] = squish_psnr(out);
}
// 0: range fit, 1: cluster fit, 2: iterative cluster fit.
BENCHMARK(BM_SquishBc1)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

int64_t mip_texels() {
    int64_t n = 0;
    for (const LevelLayout& l : data().mips.levels)
        n += int64_t(l.width) * l.height;
    return n;
}

void BM_QuickStandin(benchmark::State& state) {
    const Data& d = data();
    const StandinSplit split = standin_split(d.mips, 64, 16);
    std::vector<uint8_t> out;
    AstcOutputResult r;
    for (auto _ : state)
        benchmark::DoNotOptimize(astc_quick_standin(d.mips, d.mip_blocks.data(), d.mip_blocks.size(),
                                                    AstcOutput::kBc7, false, split, true, out, r));
    state.SetItemsProcessed(int64_t(state.iterations()) * mip_texels());
}
BENCHMARK(BM_QuickStandin)->Unit(benchmark::kMillisecond);

void BM_QuickStandinRows(benchmark::State& state) {
    const Data& d = data();
    const StandinSplit split = standin_split(d.mips, 64, 16);
    std::vector<uint8_t> out;
    StandinRows rows;
    AstcOutputResult r;
    for (auto _ : state)
        benchmark::DoNotOptimize(astc_quick_standin_rows(d.mips, d.mip_blocks.data(), d.mip_blocks.size(),
                                                         false, split, out, rows, r));
    state.SetItemsProcessed(int64_t(state.iterations()) * mip_texels());
    state.counters["bytes"] = double(out.size());
}
BENCHMARK(BM_QuickStandinRows)->Unit(benchmark::kMillisecond);

// The full transcode at the default preset (1), on one thread like a preparation worker.
void BM_FullTranscode(benchmark::State& state) {
    const Data& d = data();
    AstcOutputJob job;
    job.preset = 1;
    job.threads = 1;
    std::vector<uint8_t> out;
    AstcOutputResult r;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            astc_to_output(d.mips, d.mip_blocks.data(), d.mip_blocks.size(), job, out, r));
    state.SetItemsProcessed(int64_t(state.iterations()) * mip_texels());
    state.counters["bytes"] = double(out.size());
}
BENCHMARK(BM_FullTranscode)->Unit(benchmark::kMillisecond);

void BM_AlphaFromBits(benchmark::State& state) {
    const auto& f = data().opaque_4x4;
    for (auto _ : state)
        benchmark::DoNotOptimize(astc_has_alpha(f.blocks.data(), f.blocks.size(), 4, 4));
    state.SetItemsProcessed(int64_t(state.iterations()) * f.width * f.height);
}
BENCHMARK(BM_AlphaFromBits)->Unit(benchmark::kMillisecond);

// What the BC1 choice did before: decode every block (one thread) and look at each alpha.
void BM_AlphaByDecode(benchmark::State& state) {
    const auto& f = data().opaque_4x4;
    std::vector<uint8_t> rgba(size_t(f.width) * f.height * 4);
    const AstcImageDesc d{kTfAstc, f.width, f.height, 4, 4};
    for (auto _ : state) {
        astc_decode_cpu(&d, f.blocks.data(), f.blocks.size(), 1, rgba.data(), nullptr);
        bool opaque = true;
        for (size_t i = 3; i < rgba.size() && opaque; i += 4)
            opaque = rgba[i] == 255;
        benchmark::DoNotOptimize(opaque);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * f.width * f.height);
}
BENCHMARK(BM_AlphaByDecode)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
