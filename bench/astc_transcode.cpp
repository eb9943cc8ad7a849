// The CPU ASTC transcoder: astc_decode_cpu of 4x4, 6x6, 8x8 and 12x12 images in turn, as a
// game's textures come, against astcenc's own decompressor with a context per kind made ahead
// (the "ratio" counter: our time over its own, both measured in the same iterations), with 1
// and N threads; the astcenc program (-dl -j N) per kind; our BC7 encoder per preset (with its
// PSNR) against astc_decode_cpu of the same image. Texels per second are the "items" of each
// run; compare ratios within one run.
#include "gfx/nvn/textures/astc_transcode.h"
#include "gfx/nvn/textures/astc_tool_support.h"
#include "gfx/nvn/textures/bc7_block.h"

#include <astcenc.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <thread>

using namespace zelk::nvn;

namespace {

constexpr uint32_t kSize = 512;

struct Data {
    std::filesystem::path dir;
    std::map<int, astc_test::AstcFile> files; // by block size 4, 6, 8, 12
    std::vector<uint8_t> rgba;                // the decoded 6x6 image, for the encoder
};

const Data& data() {
    static Data* d = [] {
        auto* r = new Data;
        r->dir = astc_test::scratch("bench");
        const std::string size = std::to_string(kSize) + "x" + std::to_string(kSize);
        astc_test::run("python3 " QORN_SOURCE_DIR "/tools/astc_test_images.py " + r->dir.string() + " " +
                       size);
        for (int b : {4, 6, 8, 12}) {
            const auto astc = r->dir / ("b" + std::to_string(b) + ".astc");
            astc_test::run("astcenc -cl " + (r->dir / ("alpha_" + size + ".tga")).string() + " " +
                           astc.string() + " " + std::to_string(b) + "x" + std::to_string(b) + " -fastest");
            r->files[b] = astc_test::read_astc(astc);
        }
        const auto& f = r->files[6];
        r->rgba.resize(size_t(f.width) * f.height * 4);
        const AstcImageDesc d{kTfAstc, f.width, f.height, 6, 6};
        astc_decode_cpu(&d, f.blocks.data(), f.blocks.size(), 0, r->rgba.data(), nullptr);
        return r;
    }();
    return *d;
}

int threads_of(int64_t arg) {
    return arg > 0 ? int(arg) : int(std::max(1u, std::thread::hardware_concurrency()));
}

constexpr int kKinds[] = {4, 6, 8, 12};

// astcenc's own decompressor: one context made for N threads, each thread decoding with its
// own thread index, then the reset the library asks for between images.
void astcenc_decode(astcenc_context* ctx, const astc_test::AstcFile& f, uint8_t* out, int threads) {
    void* slice = out;
    astcenc_image image{f.width, f.height, 1, ASTCENC_TYPE_U8, &slice};
    const astcenc_swizzle swz{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back([&, t] {
            astcenc_decompress_image(ctx, f.blocks.data(), f.blocks.size(), &image, &swz, unsigned(t));
        });
    astcenc_decompress_image(ctx, f.blocks.data(), f.blocks.size(), &image, &swz, 0);
    for (auto& t : pool)
        t.join();
    astcenc_decompress_reset(ctx);
}

// Each iteration decodes the four kinds in turn through astc_decode_cpu (its context pool) and
// through astcenc's decompressor with its contexts made ahead, the two in alternating order;
// the time reported is ours.
void BM_AstcDecodeCpu(benchmark::State& state) {
    const int threads = threads_of(state.range(0));
    std::map<int, astcenc_context*> contexts;
    for (int b : kKinds) {
        const auto& f = data().files.at(b);
        astcenc_config config{};
        astcenc_config_init(ASTCENC_PRF_LDR, f.bw, f.bh, 1, 0, ASTCENC_FLG_DECOMPRESS_ONLY, &config);
        astcenc_context_alloc(&config, unsigned(threads), &contexts[b]);
    }
    std::vector<uint8_t> out(size_t(kSize) * kSize * 4);
    auto ours = [&] {
        for (int b : kKinds) {
            const auto& f = data().files.at(b);
            const AstcImageDesc d{kTfAstc, f.width, f.height, f.bw, f.bh};
            benchmark::DoNotOptimize(
                astc_decode_cpu(&d, f.blocks.data(), f.blocks.size(), threads, out.data(), nullptr));
        }
    };
    auto library = [&] {
        for (int b : kKinds)
            astcenc_decode(contexts[b], data().files.at(b), out.data(), threads);
    };
    using clock = std::chrono::steady_clock;
    auto seconds = [](clock::time_point a, clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    double ours_s = 0, library_s = 0;
    bool library_first = false;
    for (auto _ : state) {
        const auto t0 = clock::now();
        library_first ? library() : ours();
        const auto t1 = clock::now();
        library_first ? ours() : library();
        const auto t2 = clock::now();
        const double first = seconds(t0, t1), second = seconds(t1, t2);
        const double mine = library_first ? second : first;
        ours_s += mine;
        library_s += library_first ? first : second;
        state.SetIterationTime(mine);
        library_first = !library_first;
    }
    for (auto& [b, ctx] : contexts)
        astcenc_context_free(ctx);
    state.counters["ratio"] = library_s > 0 ? ours_s / library_s : 0;
    state.SetItemsProcessed(int64_t(state.iterations()) * 4 * kSize * kSize);
}

// The astcenc program, file reading and writing included.
void BM_AstcencProgram(benchmark::State& state) {
    const int b = int(state.range(0));
    const int threads = threads_of(state.range(1));
    const auto in = data().dir / ("b" + std::to_string(b) + ".astc"), out = data().dir / "out.ktx";
    const std::string cmd =
        "astcenc -dl " + in.string() + " " + out.string() + " -j " + std::to_string(threads);
    for (auto _ : state)
        astc_test::run(cmd);
    const auto& f = data().files.at(b);
    state.SetItemsProcessed(int64_t(state.iterations()) * f.width * f.height);
}

void BM_Bc7Encode(benchmark::State& state) {
    const auto& img = data().rgba;
    const int level = int(state.range(0));
    std::vector<uint8_t> out(size_t(kSize / 4) * (kSize / 4) * 16);
    for (auto _ : state)
        benchmark::DoNotOptimize(bc7_encode_cpu(kSize, kSize, img.data(), Bc7Options{level, 1, 0, 0},
                                                out.data(), out.size(), nullptr));
    std::vector<uint8_t> back(img.size());
    for (uint32_t by = 0; by < kSize / 4; ++by)
        for (uint32_t bx = 0; bx < kSize / 4; ++bx) {
            uint8_t t[64];
            bc7::decode_block(&out[(by * (kSize / 4) + bx) * 16], t);
            for (int i = 0; i < 16; ++i)
                std::memcpy(&back[((by * 4 + i / 4) * kSize + bx * 4 + i % 4) * 4], t + i * 4, 4);
        }
    state.counters["psnr_db"] = astc_test::psnr(img.data(), back.data(), size_t(kSize) * kSize, 4);
    state.SetItemsProcessed(int64_t(state.iterations()) * kSize * kSize);
    state.SetLabel(bc7::build_name());
}

void program_args(benchmark::internal::Benchmark* b) {
    for (int bs : kKinds)
        for (int t : {1, 0})
            b->Args({bs, t});
}

} // namespace

BENCHMARK(BM_AstcDecodeCpu)->Arg(1)->Arg(0)->UseManualTime();
BENCHMARK(BM_AstcencProgram)->Apply(program_args)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Bc7Encode)->DenseRange(0, 6)->UseRealTime()->Unit(benchmark::kMillisecond);
// The decode of the 6x6 image alone, one thread: the reference of the encoder's figures.
void BM_AstcDecodeCpu6x6(benchmark::State& state) {
    const auto& f = data().files.at(6);
    std::vector<uint8_t> out(size_t(f.width) * f.height * 4);
    const AstcImageDesc d{kTfAstc, f.width, f.height, f.bw, f.bh};
    for (auto _ : state)
        benchmark::DoNotOptimize(
            astc_decode_cpu(&d, f.blocks.data(), f.blocks.size(), 1, out.data(), nullptr));
    state.SetItemsProcessed(int64_t(state.iterations()) * f.width * f.height);
}
BENCHMARK(BM_AstcDecodeCpu6x6)->Name("BM_AstcDecodeCpu_reference_for_encode")->UseRealTime();

BENCHMARK_MAIN();
