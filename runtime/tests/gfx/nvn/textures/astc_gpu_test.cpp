// The GPU transcoder's logic on a fake back end: the self-test and its error texts, the
// set-up's decision, chunking and the run-now-or-queue rule, the queue worked off over
// presents within the budget, stale work, busy timestamp slots, and the budget and slow-GPU
// tables on fake present times and samples. The fake "GPU" is the CPU decoder and our BC7
// encoder (lavapipe's own decoding is checked in astc_lavapipe_test).
#include "core/build_info.h"
#include "gfx/nvn/replay/replay_state.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/astc_gpu.h"
#include "gfx/nvn/textures/astc_self_test.h"
#include "gfx/nvn/textures/astc_transcode.h"
#include "gfx/nvn/textures/bc7_block.h"
#include "gfx/support/gpu_support.h"
#include "gfx/support/vk_test_support.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

using namespace zelk::nvn;
using gputest::ScopedSettings;

namespace {

constexpr uint64_t kMs = 1000000;

// A plain BC1 encoder for the fake GPU: the colour box's corners, the nearest of four colours.
void bc1_encode(const uint8_t* rgba, uint32_t w, uint32_t h, std::vector<uint8_t>& out) {
    const uint32_t across = (w + 3) / 4, down = (h + 3) / 4;
    out.assign(size_t(across) * down * 8, 0);
    for (uint32_t by = 0; by < down; ++by)
        for (uint32_t bx = 0; bx < across; ++bx) {
            int t[16][3], lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
            for (int i = 0; i < 16; ++i) {
                const uint32_t x = std::min(bx * 4 + i % 4, w - 1), y = std::min(by * 4 + i / 4, h - 1);
                for (int c = 0; c < 3; ++c)
                    t[i][c] = rgba[(size_t(y) * w + x) * 4 + c];
            }
            // The two texels farthest apart are the ends.
            int best_d = -1;
            for (int i = 0; i < 16; ++i)
                for (int j = i + 1; j < 16; ++j) {
                    int d = 0;
                    for (int c = 0; c < 3; ++c)
                        d += (t[i][c] - t[j][c]) * (t[i][c] - t[j][c]);
                    if (d > best_d) {
                        best_d = d;
                        for (int c = 0; c < 3; ++c)
                            hi[c] = t[i][c], lo[c] = t[j][c];
                    }
                }
            auto pack = [](const int* c) {
                return uint16_t((c[0] * 31 + 127) / 255 << 11 | (c[1] * 63 + 127) / 255 << 5 |
                                (c[2] * 31 + 127) / 255);
            };
            uint16_t c0 = pack(hi), c1 = pack(lo);
            if (c0 < c1) std::swap(c0, c1);
            uint8_t* b = &out[(size_t(by) * across + bx) * 8];
            b[0] = uint8_t(c0), b[1] = uint8_t(c0 >> 8), b[2] = uint8_t(c1), b[3] = uint8_t(c1 >> 8);
            uint8_t pal[64];
            bc7::decode_bc1_block(b, pal); // indices 0: every texel colour 0; read the palette from it
            uint8_t probe[8];
            std::memcpy(probe, b, 4);
            int colours[4][3];
            for (int k = 0; k < 4; ++k) {
                const uint32_t bits = c0 == c1 ? 0 : 0x55555555u * uint32_t(k);
                for (int i = 0; i < 4; ++i)
                    probe[4 + i] = uint8_t(bits >> (8 * i));
                bc7::decode_bc1_block(probe, pal);
                for (int c = 0; c < 3; ++c)
                    colours[k][c] = pal[c];
            }
            uint32_t bits = 0;
            for (int i = 0; i < 16; ++i) {
                int best = 0, best_e = INT32_MAX;
                for (int k = 0; k < 4; ++k) {
                    int e = 0;
                    for (int c = 0; c < 3; ++c)
                        e += (colours[k][c] - t[i][c]) * (colours[k][c] - t[i][c]);
                    if (e < best_e) best_e = e, best = k;
                }
                bits |= uint32_t(best) << (2 * i);
            }
            for (int i = 0; i < 4; ++i)
                b[4 + i] = uint8_t(bits >> (8 * i));
        }
}

class FakeGpu : public AstcGpuBackend {
  public:
    bool integrated_ = false, pipelines = true, land = true;
    int decode_off_by = 0; // added to one byte of each GPU decode
    int bc7_alpha = -1;    // the first (opaque) block becomes a solid block of this alpha
    bool bc7_mode0 = false, bc7_short = false;
    bool sync_fails = false; // every run fails (nothing is decided about the GPU)
    std::string identity_text;
    int sync_runs = 0;
    struct Recorded {
        uint32_t texture;
        size_t first, end;
        int slot;
    };
    std::vector<Recorded> recorded;
    std::set<uint32_t> stale_ids;
    std::vector<uint32_t> sent_to_cpu;

    bool samples_astc() override { return false; }
    bool has_bc() override { return true; }
    bool integrated() override { return integrated_; }
    std::string gpu_name() override { return "fake GPU"; }
    std::string identity() override { return identity_text; }
    bool build_pipelines(std::string* e) override {
        if (!pipelines) *e = "no shaders";
        return pipelines;
    }
    bool run_sync(const uint8_t* astc, const uint8_t* rgba, uint32_t w, uint32_t h, uint32_t bw, uint32_t bh,
                  bool srgb, int kind, SyncResult& out) override {
        ++sync_runs;
        if (sync_fails) return false;
        if (kind == 0) {
            const AstcImageDesc d{srgb ? kTfAstcSrgb : kTfAstc, w, h, bw, bh};
            const size_t size = size_t((w + bw - 1) / bw) * ((h + bh - 1) / bh) * 16;
            out.rgba.assign(size_t(w) * h * 4, 0);
            if (astc_decode_cpu(&d, astc, size, 1, out.rgba.data(), nullptr) != kTranscodeOk) return false;
            uint8_t& v = out.rgba[out.rgba.size() / 3];
            if (decode_off_by) v = uint8_t(v >= 128 ? v - decode_off_by : v + decode_off_by);
            return true;
        }
        if (kind == 2) {
            bc1_encode(rgba, w, h, out.blocks);
            return true;
        }
        const size_t blocks = size_t((w + 3) / 4) * ((h + 3) / 4);
        out.blocks.assign(blocks * 16, 0);
        bc7_encode_cpu(w, h, rgba, Bc7Options{3, 1, 0, 0}, out.blocks.data(), out.blocks.size(), nullptr);
        if (bc7_mode0) out.blocks[5 * 16] = 0x01;
        if (bc7_short) out.blocks.resize(out.blocks.size() - 16);
        if (bc7_alpha >= 0) {
            // The first block (opaque in the source) as a solid block of alpha 254.
            const uint8_t colour[4] = {uint8_t(rgba[0]), uint8_t(rgba[1]), uint8_t(rgba[2]),
                                       uint8_t(bc7_alpha)};
            solid_bc7_block(colour, out.blocks.data());
        }
        return true;
    }
    bool record(AstcGpuWork& work, size_t first, size_t end, int slot) override {
        recorded.push_back({work.texture_id, first, end, slot});
        return land;
    }
    bool stale(const AstcGpuWork& work) override { return stale_ids.count(work.texture_id) != 0; }
    void to_cpu(const AstcGpuWork& work) override { sent_to_cpu.push_back(work.texture_id); }

    // The async path: the answers of the next submissions, and the outcomes of the next landing.
    bool async = false;
    std::deque<int> async_answers;
    std::vector<AstcAsyncOutcome> outcomes;
    std::vector<Recorded> submitted;
    bool start_async() override { return async; }
    int submit_async(AstcGpuWork& work, size_t first, size_t end, int slot) override {
        const int r = async_answers.empty() ? 0 : async_answers.front();
        if (!async_answers.empty()) async_answers.pop_front();
        if (r == 0) submitted.push_back({work.texture_id, first, end, slot});
        return r;
    }
    void land_async(Frame&, std::vector<AstcAsyncOutcome>& out) override {
        out.insert(out.end(), outcomes.begin(), outcomes.end());
        outcomes.clear();
    }
    int scratch_releases = 0;
    void release_scratch() override { ++scratch_releases; }
};

// A 4096 x 4096 texture of 8x8 ASTC blocks and its mip chain, as a BC7 job.
AstcGpuWork big_work(uint32_t id, uint32_t size = 4096, uint32_t format = 145) {
    AstcGpuWork w;
    w.texture_id = id;
    w.job.format = format;
    w.job.block_width = w.job.block_height = 8;
    w.job.for_gpu = true;
    uint64_t offset = 0;
    for (uint32_t s = size; s >= 1; s /= 2) {
        const uint64_t bytes = uint64_t((s + 7) / 8) * ((s + 7) / 8) * 16;
        w.job.levels.push_back({s, s, 1, offset, bytes});
        offset += bytes;
    }
    w.job.data.assign(offset, 0);
    return w;
}

} // namespace

TEST(AstcSelfTest, PassesAndLogsALinePerCheck) {
    const auto log = vktest::open_test_log();
    FakeGpu gpu;
    std::string error;
    ASSERT_TRUE(astc_gpu_self_test(gpu, &error)) << error;
    const std::string text = vktest::log_text(log);
    for (const char* line :
         {"self-test: ASTC 8x8 decode of ", "self-test: ASTC 8x8 sRGB decode of ",
          "self-test: ASTC 6x6 decode of ", "self-test: ASTC 4x4 sRGB decode of ",
          "self-test: ASTC 5x5 decode of ", "self-test: ASTC 10x10 decode of ",
          "self-test: BC7 encode of a 126x62 image: ", "self-test: BC1 encode of a 126x62 image: "})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_NE(text.find("random blocks: 0 of "), std::string::npos);
}

TEST(AstcSelfTest, FailuresCarryTheirText) {
    {
        ScopedSettings s{{"nvn", "astc_gpu_fail_test", "true"}};
        FakeGpu gpu;
        std::string error;
        EXPECT_FALSE(astc_gpu_self_test(gpu, &error));
        EXPECT_EQ(error, "[nvn] astc_gpu_fail_test is set");
        EXPECT_EQ(gpu.sync_runs, 0) << "before any GPU work";
    }
    {
        // One byte off by 2 fails the first check; off by 1 passes.
        FakeGpu gpu;
        gpu.decode_off_by = 1;
        std::string error;
        EXPECT_TRUE(astc_gpu_self_test(gpu, &error)) << error;
        gpu.decode_off_by = 2;
        EXPECT_FALSE(astc_gpu_self_test(gpu, &error));
        EXPECT_EQ(error.rfind("the 8x8 decode differs from the CPU decoder in 1 of ", 0), 0u) << error;
        EXPECT_NE(error.find(" bytes (largest difference 2) over "), std::string::npos) << error;
        EXPECT_EQ(error.substr(error.size() - 7), " blocks") << error;
    }
    struct Case {
        void (*arm)(FakeGpu&);
        const char* start;
        const char* end;
    } cases[] = {
        {[](FakeGpu& g) { g.bc7_mode0 = true; },
         "the BC7 encoder's blocks do not decode (99.0 dB against the source, at least 40 expected)", ""},
        {[](FakeGpu& g) { g.bc7_short = true; }, "the BC7 encoder's blocks do not decode (99.0 dB", ""},
        {[](FakeGpu& g) { g.bc7_alpha = 254; }, "the BC7 encoder's blocks are too far from the source (",
         " dB against the source, at least 40 expected; opaque blocks decode with alpha under 255)"},
    };
    for (const Case& c : cases) {
        FakeGpu gpu;
        c.arm(gpu);
        std::string error;
        EXPECT_FALSE(astc_gpu_self_test(gpu, &error));
        EXPECT_EQ(error.rfind(c.start, 0), 0u) << error;
        EXPECT_EQ(error.substr(error.size() - std::strlen(c.end)), c.end) << error;
    }
    // The opaque rule fails even above 40 dB.
    FakeGpu gpu;
    gpu.bc7_alpha = 254;
    std::string error;
    astc_gpu_self_test(gpu, &error);
    EXPECT_GT(
        std::atof(error.c_str() + std::strlen("the BC7 encoder's blocks are too far from the source (")),
        40.0)
        << error;
}

TEST(AstcSelfTest, SyntheticImage) {
    const auto img = self_test_image();
    ASSERT_EQ(img.size(), 126u * 62 * 4);
    // The right half's alpha ramps from 0 at x = 64 and is capped at 255.
    EXPECT_EQ(img[(0 * 126 + 64) * 4 + 3], 0);
    EXPECT_EQ(img[(10 * 126 + 64) * 4 + 3], 10);
    EXPECT_EQ(img[(0 * 126 + 125) * 4 + 3], 244);
    EXPECT_EQ(img[(11 * 126 + 125) * 4 + 3], 255);
    EXPECT_EQ(img[(5 * 126 + 3) * 4 + 3], 255);
}

TEST(AstcGpuSetup, Decisions) {
    const auto log = vktest::open_test_log();
    struct Case {
        const char* mode;
        bool backend, integrated, pipelines, fail_test;
        int want;
    } cases[] = {
        {"auto", true, false, true, false, 1},  {"off", true, false, true, false, 2},
        {"auto", false, false, true, false, 2}, {"auto", true, true, true, false, 2},
        {"on", true, true, true, false, 1},     {"auto", true, false, false, false, 2},
        {"auto", true, false, true, true, 2},   {"yes", true, true, true, false, 2},
        {"", true, false, true, false, 1},
    };
    for (const Case& c : cases) {
        ScopedSettings s{{"nvn", "astc_gpu_fail_test", c.fail_test ? "true" : nullptr}};
        FakeGpu gpu;
        gpu.integrated_ = c.integrated;
        gpu.pipelines = c.pipelines;
        AstcGpuTranscoder t(AstcBudgetSettings{});
        t.setup(c.backend ? &gpu : nullptr, c.mode);
        EXPECT_EQ(t.decision(), c.want)
            << c.mode << " backend " << c.backend << " integrated " << c.integrated;
    }
    EXPECT_NE(
        vktest::log_text(log).find(
            "GPU ASTC transcode is not used on fake GPU: [nvn] astc_gpu_fail_test is set. ASTC textures are "
            "transcoded on the CPU, as with [gfx] astc_gpu = off"),
        std::string::npos);
    // "yes" is no value of the key: it warns and is auto (so an integrated GPU stays on the CPU).
    const std::string text = vktest::log_text(log);
    EXPECT_NE(text.find("[gfx] astc_gpu 'yes' is not auto, on or off: using auto"), std::string::npos);
    EXPECT_NE(text.find("ASTC textures are transcoded on the CPU on this integrated GPU ([gfx] astc_gpu = "
                        "auto; on uses the GPU)"),
              std::string::npos);
    EXPECT_NE(text.find("ASTC textures are transcoded on the CPU ([gfx] astc_gpu = off)"), std::string::npos);
    // With the cache settings at auto and no re-encode, BC7/BC1 entries are not read while fast.
    EXPECT_NE(text.find("BC7/BC1 entries of [nvn] bc7_cache are not read while this GPU is fast ([gfx] "
                        "astc_gpu_cache_read = auto)"),
              std::string::npos);
    EXPECT_NE(text.find("slow GPUs: ASTC goes back to the CPU when the fastest quarter of the last 32 passes "
                        "stays slower than 10.0 ms "
                        "per M texel for 5 s and a window more"),
              std::string::npos);
    // Without a device nothing is decided; with lavapipe the process's own pipelines are built
    // and pass the self-test, whose verdict the set-up after the rearm takes from its file.
    const auto dir = qorn_test::scratch_dir("decisions");
    ScopedSettings cache{{"nvn", "pipeline_cache", (dir / "pipeline_cache.bin").string().c_str()}};
    EXPECT_FALSE(astc_gpu_ready(true));
    EXPECT_EQ(astc_gpu_state().decision(), 0);
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    set_render_device(device.get());
    EXPECT_TRUE(astc_gpu_ready(true)); // [gfx] astc_gpu = auto takes lavapipe, a CPU device
    EXPECT_EQ(astc_gpu_state().decision(), 1);
    // Its self-test ran on a device of its own (the fakes above have none: theirs ran in place).
    EXPECT_NE(vktest::log_text(log).find("self-test passed on a device of its own"), std::string::npos);
    EXPECT_NE(
        vktest::log_text(log).find("GPU ASTC self-test: runs on the game's queue (no device of its own: no "
                                   "other device)"),
        std::string::npos);
    // The back end's shut-down: undecided again, and no set-up until it is rearmed.
    reset_astc_gpu();
    EXPECT_EQ(astc_gpu_state().decision(), 0);
    EXPECT_FALSE(astc_gpu_ready(true));
    EXPECT_EQ(astc_gpu_state().decision(), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "astc_gpu_self_test.txt"));
    EXPECT_EQ(vktest::log_text(log).find("(passed; delete the file to test again)"), std::string::npos);
    rearm_astc_gpu(); // starts the set-up in the background
    EXPECT_TRUE(astc_gpu_ready(true));
    EXPECT_NE(vktest::log_text(log).find("taken from " + (dir / "astc_gpu_self_test.txt").string() +
                                         " (passed; delete the file to test again)"),
              std::string::npos);
    reset_astc_gpu();
    set_render_device(nullptr);
    const zelk::gfx::ValidationStats v = zelk::gfx::validation_stats(*device);
    EXPECT_EQ(v.errors + v.warnings, 0u) << v.first_error;
    vktest::release(device);
}

// The verdict is remembered beside the pipeline cache for the GPU, its driver and the runtime's
// build: starts after the first take it without a GPU run, whether it passed or failed; any of
// the three changed, a damaged file or no pipeline cache file runs the test again; a test that
// could not run, or was refused by [nvn] astc_gpu_fail_test, leaves nothing behind.
TEST(AstcGpuSetup, RemembersTheSelfTestVerdictForItsGpuDriverAndRuntime) {
    const auto log = vktest::open_test_log();
    const auto dir = qorn_test::scratch_dir("verdict");
    const std::string cache = (dir / "pipeline_cache.bin").string(),
                      file = (dir / "astc_gpu_self_test.txt").string();
    struct Restore {
        std::string build = zelk::build_string();
        ~Restore() { zelk::set_build_string(build.c_str()); }
    } restore;
    enum Change { kNone, kDamage, kRemove };
    struct Step {
        const char* name;
        const char* identity;
        const char* build;
        int off_by; // the fake GPU's decode error
        bool sync_fails, fail_test, no_cache;
        Change change; // done to the file first
        bool runs;     // the test's GPU work ran
        int decision;
    } steps[] = {
        {"first start", "gpu A driver 1", "build 1", 0, false, false, false, kNone, true, 1},
        {"second start", "gpu A driver 1", "build 1", 0, false, false, false, kNone, false, 1},
        {"a new driver", "gpu A driver 2", "build 1", 0, false, false, false, kNone, true, 1},
        {"and its second start", "gpu A driver 2", "build 1", 0, false, false, false, kNone, false, 1},
        {"a new runtime", "gpu A driver 2", "build 2", 0, false, false, false, kNone, true, 1},
        {"a damaged file", "gpu A driver 2", "build 2", 0, false, false, false, kDamage, true, 1},
        {"no file", "gpu A driver 2", "build 2", 0, false, false, false, kRemove, true, 1},
        {"without a pipeline cache file", "gpu A driver 2", "build 2", 0, false, false, true, kRemove, true,
         1},
        {"a run that could not be made", "gpu A driver 2", "build 2", 0, true, false, false, kRemove, true,
         2},
        {"then a good one", "gpu A driver 2", "build 2", 0, false, false, false, kNone, true, 1},
        {"refused by the setting", "gpu A driver 2", "build 2", 0, false, true, false, kNone, false, 2},
        {"still remembered", "gpu A driver 2", "build 2", 0, false, false, false, kNone, false, 1},
        {"a GPU that fails", "gpu B", "build 2", 2, false, false, false, kNone, true, 2},
        {"fails again without a run", "gpu B", "build 2", 0, false, false, false, kNone, false, 2},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        if (st.change == kDamage) std::ofstream(file, std::ios::trunc) << "# GPU ASTC self-test verdict\ngpu";
        if (st.change == kRemove) std::filesystem::remove(file);
        ScopedSettings s{{"nvn", "pipeline_cache", st.no_cache ? "" : cache.c_str()},
                         {"nvn", "astc_gpu_fail_test", st.fail_test ? "true" : nullptr}};
        zelk::set_build_string(st.build);
        FakeGpu gpu;
        gpu.identity_text = st.identity;
        gpu.decode_off_by = st.off_by;
        gpu.sync_fails = st.sync_fails;
        AstcGpuTranscoder t(AstcBudgetSettings{});
        t.setup(&gpu, "auto");
        EXPECT_EQ(gpu.sync_runs > 0, st.runs);
        EXPECT_EQ(t.decision(), st.decision);
        EXPECT_EQ(std::filesystem::exists(file), !st.no_cache && !st.sync_fails);
    }
    const std::string text = vktest::log_text(log);
    EXPECT_NE(
        text.find("GPU ASTC self-test: the verdict of an earlier start on this GPU, driver and runtime is "
                  "taken from " +
                  file + " (passed; delete the file to test again)"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("self-test passed on an earlier start (not run again)"), std::string::npos);
    // The remembered failure keeps its reason.
    EXPECT_EQ(vktest::count_of(text,
                               "GPU ASTC transcode is not used on fake GPU: the 8x8 decode differs from "
                               "the CPU decoder in 1 of "),
              2u)
        << text;
}

namespace {

// A fake whose first GPU run holds the set-up until the test lets it go.
class HeldGpu : public FakeGpu {
  public:
    bool run_sync(const uint8_t* astc, const uint8_t* rgba, uint32_t w, uint32_t h, uint32_t bw, uint32_t bh,
                  bool srgb, int kind, SyncResult& out) override {
        {
            std::unique_lock lock(mutex);
            if (!inside) {
                inside = true;
                changed.notify_all();
                // Long past anything the calls under test take: a set-up still held then means they
                // waited on it, which the test reports instead of hanging.
                if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; }))
                    gave_up = true;
            }
        }
        return FakeGpu::run_sync(astc, rgba, w, h, bw, bh, srgb, kind, out);
    }
    void wait_inside() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return inside; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, released = false, gave_up = false;
};

} // namespace

// The back end's bring-up starts the set-up in the background; while its self-test runs, what the
// game's uploads and presents ask of the transcoder answers at once (the CPU transcodes meanwhile).
TEST(AstcGpuSetup, NothingOfTheGameWaitsOnARunningSelfTest) {
    ScopedSettings s{{"nvn", "pipeline_cache", ""}};
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    HeldGpu gpu;
    astc_gpu_set_backend(&gpu);
    set_render_device(device.get());
    rearm_astc_gpu();
    gpu.wait_inside();
    EXPECT_EQ(astc_gpu_state().decision(), 0);
    EXPECT_FALSE(astc_gpu_state().ready());
    EXPECT_FALSE(astc_gpu_ready(false));
    {
        std::lock_guard lock(gpu.mutex);
        EXPECT_FALSE(gpu.gave_up) << "the calls waited for the self-test";
    }
    gpu.release();
    EXPECT_TRUE(astc_gpu_ready(true)); // waits for the set-up to end
    EXPECT_FALSE(gpu.gave_up);
    reset_astc_gpu();
    astc_gpu_set_backend(nullptr);
    set_render_device(nullptr);
    vktest::release(device);
}

TEST(AstcGpuChunks, SplitsByTheRateAndEndsAtBadLevels) {
    AstcGpuWork w = big_work(1);
    std::vector<AstcChunk> chunks;
    const uint64_t texels =
        plan_astc_chunks(w.job, 0, 13, w.job.data.size(), AstcGpuBudget::kStartRate, chunks);
    // 300000 texels a chunk: 4096-wide rows of 72 (73 down to the row step 8).
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks[0].rows, 72u);
    EXPECT_EQ(chunks[1].first_row, 72u);
    EXPECT_EQ(chunks[1].source_offset, uint64_t(72 / 8) * 512 * 16);
    EXPECT_EQ(chunks[56].rows, 4096u - 56 * 72);
    EXPECT_EQ(chunks[57].level, 1u);
    EXPECT_EQ(chunks[57].rows, 144u) << "2048 wide: 146 rows, down to the row step";
    AstcGpuBudget b(AstcBudgetSettings{});
    EXPECT_NEAR(b.estimate_ms(4096ull * 4096), 111.8, 0.1);
    EXPECT_FALSE(astc_gpu_run_now(b, texels, 1, true)) << "about 112 ms is queued";
    EXPECT_TRUE(astc_gpu_run_now(b, texels, 0, true)) << "RGBA8 runs now";
    EXPECT_TRUE(astc_gpu_run_now(b, 64 * 64, 1, false));

    // A 3D level ends the list; so does a level the source does not hold.
    AstcGpuWork d = big_work(2, 64);
    d.job.levels[2].depth = 2;
    plan_astc_chunks(d.job, 0, 13, d.job.data.size(), AstcGpuBudget::kStartRate, chunks);
    EXPECT_EQ(chunks.size(), 2u);
    plan_astc_chunks(d.job, 0, 13, d.job.levels[1].offset, AstcGpuBudget::kStartRate, chunks);
    EXPECT_EQ(chunks.size(), 1u);
    // The image's first level skips the dropped top levels; the image's level count bounds it.
    plan_astc_chunks(d.job, 1, 1, d.job.data.size(), AstcGpuBudget::kStartRate, chunks);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].width, 32u);
    EXPECT_EQ(chunks[0].level, 0u);

    // Groups keep the RGBA8 within 32 MiB.
    plan_astc_chunks(w.job, 0, 13, w.job.data.size(), AstcGpuBudget::kStartRate, chunks);
    const auto groups = group_astc_chunks(chunks, 0, chunks.size(), 1, 8, 8);
    for (const AstcGroup& g : groups)
        EXPECT_LE(g.rgba_bytes, 32u << 20);
    EXPECT_EQ(groups.front().out_bytes, groups.front().rgba_bytes / 64 * 16);
}

TEST(AstcGpuQueue, BigTextureLandsOverPresentsWithinTheBudget) {
    FakeGpu gpu;
    AstcBudgetSettings settings;
    settings.gpu_auto = false;
    AstcGpuTranscoder t(settings);
    t.setup(&gpu, "on");
    ASSERT_EQ(t.decision(), 1);
    uint64_t now = 1000 * kMs, serial = 1;
    EXPECT_EQ(t.transcode(big_work(7), 0, 13, now, serial), 1) << "queued";
    EXPECT_EQ(t.queued(), 1u);
    // A small one behind it still runs at once.
    EXPECT_EQ(t.transcode(big_work(8, 64), 0, 7, now, serial), 0);
    int presents = 0;
    while (t.queued() && presents < 100) {
        now += 33 * kMs;
        const size_t before = gpu.recorded.size();
        t.pump(++serial, now);
        ++presents;
        // Every present advances, and stays within its budget past its first chunk.
        ASSERT_GT(gpu.recorded.size(), before);
        EXPECT_LE(t.budget().spent_ms(), std::max(t.budget().present_budget_ms(true), 2.1)) << presents;
        // Stand-in time of the GPU: each recorded run's stamps, 1 tick = 1 ns, at the fake rate.
        for (size_t i = before; i < gpu.recorded.size(); ++i)
            if (gpu.recorded[i].slot >= 0) t.slots().free(gpu.recorded[i].slot);
    }
    EXPECT_EQ(t.queued(), 0u);
    EXPECT_GT(presents, 10) << "spread over presents";
    // The runs' scratch is given back after 600 presents without work, once.
    const uint64_t last_run = serial;
    EXPECT_TRUE(t.scratch_held());
    while (serial - last_run <= 600) {
        EXPECT_EQ(gpu.scratch_releases, 0) << serial - last_run;
        t.pump(++serial, now += 33 * kMs);
    }
    EXPECT_EQ(gpu.scratch_releases, 1);
    EXPECT_FALSE(t.scratch_held());
    t.pump(++serial, now += 33 * kMs);
    EXPECT_EQ(gpu.scratch_releases, 1);
    EXPECT_EQ(t.budget().stats.textures, 2u);
    EXPECT_EQ(t.budget().stats.standins, 1u);
    EXPECT_GT(t.budget().stats.standin_longest_ms, 0.0);

    // Stale work is dropped without touching the image; a failing run goes back to the CPU.
    EXPECT_EQ(t.transcode(big_work(9), 0, 13, now, serial), 1);
    EXPECT_EQ(t.transcode(big_work(10), 0, 13, now, serial), 1);
    gpu.stale_ids.insert(9);
    gpu.land = false;
    const size_t before = gpu.recorded.size();
    const int busy = t.slots().busy();
    t.pump(++serial, now + 33 * kMs);
    EXPECT_EQ(t.budget().stats.stale, 1u);
    EXPECT_EQ(gpu.sent_to_cpu, std::vector<uint32_t>{10});
    for (size_t i = before; i < gpu.recorded.size(); ++i)
        EXPECT_NE(gpu.recorded[i].texture, 9u);
    EXPECT_EQ(t.slots().busy(), busy) << "a run that did not land frees its slot";

    // A job for BC5 is not handled.
    EXPECT_EQ(t.transcode(big_work(11, 64, 141), 0, 7, now, serial), 2);
}

// On the async path: no free submission slot keeps the work first without a failure; landings
// count, and a finished pass frees its timestamp pair; a failed submission turns the async
// queue off for good: that work goes to the CPU and the next runs on the frame's queue.
TEST(AstcGpuQueue, AsyncSlotsBusyWaitAndAFailedSubmissionFallsBackToTheFramesQueue) {
    FakeGpu gpu;
    gpu.async = true;
    AstcBudgetSettings settings;
    settings.gpu_auto = false;
    AstcGpuTranscoder t(settings);
    t.setup(&gpu, "on");
    uint64_t now = 1000 * kMs, serial = 1;
    ASSERT_EQ(t.transcode(big_work(7), 0, 13, now, serial), 1);
    ASSERT_EQ(t.transcode(big_work(8), 0, 13, now, serial), 1);
    Frame frame;
    frame.replay = &replay_state();
    gpu.async_answers = {1, 0, 3};
    t.pump(++serial, now += 33 * kMs, &frame);
    EXPECT_EQ(t.async_mode(), 1);
    EXPECT_EQ(t.last_queued()->progress, 0u);
    EXPECT_EQ(t.queued(), 2u) << "every slot busy: the work waits";
    EXPECT_EQ(t.budget().stats.failed, 0u);
    EXPECT_EQ(t.slots().busy(), 0) << "its timestamp pair is given back";

    t.pump(++serial, now += 33 * kMs, &frame);
    ASSERT_EQ(gpu.submitted.size(), 1u);
    EXPECT_EQ(gpu.submitted[0].texture, 7u);
    EXPECT_EQ(t.slots().busy(), 1) << "held until its landing frame completed";
    EXPECT_TRUE(t.async_held());

    gpu.outcomes = {{AstcAsyncOutcome::kLanded, 7, 1000, false, gpu.submitted[0].slot},
                    {AstcAsyncOutcome::kFinished, 7, 1000, false, gpu.submitted[0].slot},
                    {AstcAsyncOutcome::kStale, 5, 1000, true, -1}};
    const uint64_t stale = t.budget().stats.stale;
    t.pump(++serial, now += 33 * kMs, &frame);
    EXPECT_EQ(t.budget().stats.stale, stale + 1);
    EXPECT_EQ(t.async_mode(), 0) << "the failed submission turned the async queue off";
    EXPECT_EQ(gpu.sent_to_cpu, std::vector<uint32_t>{7});
    EXPECT_EQ(t.budget().stats.failed, 1u);
    ASSERT_FALSE(gpu.recorded.empty());
    EXPECT_EQ(gpu.recorded.back().texture, 8u) << "the next work runs on the frame's queue";
    EXPECT_EQ(gpu.recorded.back().slot, gpu.submitted[0].slot) << "with the pair the finished pass gave back";
    EXPECT_EQ(gpu.submitted.size(), 1u);
}

TEST(AstcGpuQueue, AllTimestampSlotsBusyRunsUntimed) {
    FakeGpu gpu;
    AstcGpuTranscoder t(AstcBudgetSettings{});
    t.setup(&gpu, "on");
    for (int i = 0; i < TimestampSlots::kSlots; ++i)
        ASSERT_GE(t.slots().take(), 0);
    EXPECT_EQ(t.transcode(big_work(1, 64), 0, 7, kMs, 1), 0);
    ASSERT_EQ(gpu.recorded.size(), 1u);
    EXPECT_EQ(gpu.recorded[0].slot, -1);
}

TEST(AstcGpuBudget, PresentBudgetTable) {
    AstcBudgetSettings s;
    s.play_max_ms = 4;
    bool settled = false;
    int pressure = -1;
    AstcGpuBudget b(s, AstcBudgetEnv{[&] { return settled; }, [&] { return pressure; }});
    uint64_t now = kMs, serial = 0;
    b.new_present(serial, now);
    for (int i = 0; i < 200; ++i)
        b.new_present(++serial, now += 16666667);
    EXPECT_NEAR(b.present_budget_ms(false), 4.0, 0.01) << "60 presents a second";
    for (int i = 0; i < 200; ++i)
        b.new_present(++serial, now += 33333333);
    EXPECT_NEAR(b.present_budget_ms(false), 8.0, 0.01) << "30 presents a second";

    // A 150 ms present opens a 3 s load window: with work queued the budget is at least 8 ms.
    for (int i = 0; i < 200; ++i)
        b.new_present(++serial, now += 16666667);
    b.new_present(++serial, now += 150 * kMs);
    EXPECT_EQ(b.stats.load_windows, 1u);
    b.new_present(++serial, now += 16666667);
    EXPECT_GE(b.present_budget_ms(true), 8.0);
    while (b.load_window_open(now))
        b.new_present(++serial, now += 16666667);
    b.new_present(++serial, now += 16666667);
    EXPECT_LT(b.present_budget_ms(true), 8.0) << "the window closed after 3 s";

    // In play, at 95 % video memory pressure, a base of 8 ms is cut to half the 4 ms maximum.
    for (int i = 0; i < 200; ++i)
        b.new_present(++serial, now += 33333333);
    settled = true;
    pressure = 95;
    EXPECT_NEAR(b.present_budget_ms(false), 2.0, 1e-9);
    EXPECT_EQ(b.stats.capped_in_play, 1u);
    pressure = 80;
    EXPECT_NEAR(b.present_budget_ms(false), 4.0, 1e-9);

    // The cap, and 8 M texels a present until the rate is known.
    EXPECT_FALSE(b.over_budget(1000));
    b.account(8388608);
    EXPECT_TRUE(b.over_budget(1)) << "8 M texels a present until 16 passes are timed";
    EXPECT_TRUE(AstcGpuBudget(s).over_budget(uint64_t(251 * AstcGpuBudget::kStartRate)))
        << "past the 250 ms cap";
}

TEST(AstcGpuBudget, SlowGpuHandsBackToTheCpuOnce) {
    const auto log = vktest::open_test_log();
    auto slow_pass = [](AstcGpuBudget& b, uint64_t now) {
        b.complete_pass(3, 1000000, 0, 20 * kMs, true, 1.0, now);
    };
    AstcBudgetSettings s; // auto, handoff 10 ms per M texel
    AstcGpuBudget b(s);
    uint64_t now = kMs;
    for (int i = 0; i < 31; ++i)
        slow_pass(b, now += 10 * kMs * 100);
    EXPECT_FALSE(b.disabled()) << "31 samples are not enough";
    EXPECT_EQ(b.gpu_speed(), 2);
    slow_pass(b, now += kMs); // the 32nd sample starts the slow period
    for (int i = 0; i < 31; ++i)
        slow_pass(b, now += 200 * kMs);
    EXPECT_FALSE(b.disabled()) << "31 slow passes in the period";
    slow_pass(b, now += 200 * kMs);
    EXPECT_TRUE(b.disabled()) << "32 slow passes over 6.4 s";
    for (int i = 0; i < 40; ++i)
        slow_pass(b, now += 200 * kMs);
    const std::string text = vktest::log_text(log);
    const std::string warning = "this GPU transcodes ASTC slowly: the fastest quarter of its last 32 passes "
                                "took 20.0 ms per M texel and more, the median 20.0 "
                                "(the limit is 10.0, [gfx] astc_gpu_handoff_ms), for 5 s. ASTC textures are "
                                "transcoded on the CPU from now on, as with "
                                "[gfx] astc_gpu = off (on keeps the GPU)";
    const size_t at = text.find(warning);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(warning, at + 1), std::string::npos) << "once";
    EXPECT_NEAR(b.rate(), 50000, 1);

    // With [gfx] astc_gpu = on the GPU is kept whatever the samples say; unreadable or absurd
    // stamps leave everything as it was.
    s.gpu_auto = false;
    AstcGpuBudget on(s);
    for (int i = 0; i < 100; ++i)
        slow_pass(on, now += 200 * kMs);
    EXPECT_FALSE(on.disabled());
    AstcGpuBudget fresh(s);
    fresh.complete_pass(1, 1000000, 5, 4, true, 1.0, now);
    fresh.complete_pass(1, 1000000, 0, 10, false, 1.0, now);
    fresh.complete_pass(1, 1000000, 0, 60000 * kMs, true, 1.0, now);
    fresh.complete_pass(1, 65535, 0, kMs, true, 1.0, now);
    EXPECT_EQ(fresh.stats.timed_passes, 1u) << "only the small pass counts";
    EXPECT_EQ(fresh.rate(), AstcGpuBudget::kStartRate) << "a pass under 65536 texels leaves the rate";
}

TEST(AstcGpuBudget, MedianAndFastestQuarter) {
    double s[32];
    for (int i = 0; i < 32; ++i)
        s[i] = 1000.0 * (i + 1);
    EXPECT_EQ(AstcGpuBudget::median_sample(s, 0), 0);
    EXPECT_EQ(AstcGpuBudget::median_sample(s, 3), 2000);
    EXPECT_EQ(AstcGpuBudget::slow_quartile_rate(s, 31), 0);
    EXPECT_NEAR(AstcGpuBudget::slow_quartile_rate(s, 32), 1e6 / 25000.0, 1e-9); // the eighth largest
}
