// The gameplay frame rate and the frame-rate fixes on real guest memory and through the hook
// registry's own site exports: the smooth step, the live rate, the fix factors and their
// 30 Hz tick, the power cache, cloth gravity, the skip list and the inline constant sites.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config.h"
#include "core/log.h"
#include "guest/address_space.h"
#include "guest/hook_registry.h"
#include "guest/lifted_functions.h"
#include "platform/process.h"
#include "port/frame_fixes.h"
#include "port/frame_rate.h"
#include "port/install_groups.h"
#include "port/spine_step.h"
#include "support/scratch_dir.h"
#include "support/text_count.h"

using namespace zelk;
using namespace zelk::port;

namespace {

std::string read_file(const std::filesystem::path& path) {
    flush_log_now();
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

uint32_t bits(float f) {
    return std::bit_cast<uint32_t>(f);
}
float s_reg(const GuestContext& c, int n) {
    return std::bit_cast<float>(uint32_t(c.v[n].lo));
}

// The game's frame-rate object and frame clock behind their pointers in the main module.
struct Game {
    uint64_t base = 0, rate_object = 0, clock = 0;
    Game() {
        base = mem::alloc_kernel(0x2300000, 0x10000);
        rate_object = mem::alloc_kernel(0x1000, 0x1000);
        clock = mem::alloc_kernel(0x1000, 0x1000);
        std::memcpy(reinterpret_cast<void*>(base + kFrameRateObjectPtr), &rate_object, 8);
        std::memcpy(reinterpret_cast<void*>(base + kFrameClockPtr), &clock, 8);
    }
    int32_t& i32(uint64_t object, uint64_t field) { return *reinterpret_cast<int32_t*>(object + field); }
};

Game& game() {
    static Game* g = new Game();
    return *g;
}

TEST(FrameRate, SmoothStepTable) {
    struct Case {
        float owed, measured, game_step;
        int32_t target;
        bool applied;
        float used, owed_after;
    } cases[] = {
        {0, 1.2f, 1, 60, true, 1.05f, 0.15f},           // a quarter of what it owes
        {3.9f, 8, 1, 60, true, 3.725f, 4},              // owed held at 4 nominal steps
        {-4, 0.1f, 0.1f, 60, true, 0.25f, -4},          // never below a quarter of the nominal step
        {-1, 0.05f, 0.05f, 120, true, 0.125f, -1.075f}, // the quarter floor at 120 fps (0.5 / 4)
        {2, 0, 1, 60, false, 0, 0},                     // no measurement: owed cleared
        {2, -1, 1, 60, false, 0, 0},
        {2, 8.01f, 1, 60, false, 0, 0}, // above 8 nominal steps
        {0, 16, 2, 30, true, 5.5f, 8},  // 30 fps: nominal 2, the cut at 16
    };
    for (const Case& c : cases) {
        const SmoothStep r = smooth_step(c.owed, c.measured, c.game_step, c.target);
        SCOPED_TRACE(testing::Message()
                     << c.owed << " " << c.measured << " " << c.game_step << " @" << c.target);
        EXPECT_EQ(r.applied, c.applied);
        EXPECT_NEAR(r.used, c.used, 1e-5);
        EXPECT_NEAR(r.owed, c.owed_after, 1e-5);
    }
}

TEST(FrameRate, TargetsAndLiveSnapping) {
    EXPECT_EQ(target_from_keys(false, false, false), 30);
    EXPECT_EQ(target_from_keys(true, false, true), 240);
    EXPECT_EQ(target_from_keys(true, true, false), 120);
    EXPECT_EQ(target_from_keys(true, false, false), 60);
    const struct {
        double rate;
        int32_t snapped;
    } cases[] = {{90, 60}, {119, 60}, {120, 120}, {300, 240}, {239.5, 240}, {59, 30}, {60, 60}, {0, 30}};
    for (const auto& c : cases)
        EXPECT_EQ(snap_frame_rate(c.rate), c.snapped) << c.rate;
}

TEST(FrameFixes, SkipListReadsCapitalsBlanksAndWarnsOnceForAnUnknownWord) {
    const auto dir = qorn_test::scratch_dir("fixes_");
    open_log((dir / "log.txt").c_str(), LOG_INFO, 1, 0, 0);
    EXPECT_EQ(parse_fix_groups(" CLOTH , ,Map\t,wind"), (1u << kFixCloth) | (1u << kFixMap));
    EXPECT_EQ(parse_fix_groups(""), 0u);
    EXPECT_EQ(parse_fix_groups("dt,shader,physics,cloth,quake,anim,map,ui,text"), 0x1FFu);
    const std::string log = read_file(dir / "log.txt");
    EXPECT_EQ(qorn_test::count_of(log, "unknown group \"wind\""), 1u);
    EXPECT_EQ(qorn_test::count_of(log, "unknown group"), 1u);
}

TEST(FrameFixes, LerpStepAndThePowerCacheAgreeWithPow) {
    const struct {
        float k, f;
    } cases[] = {{0.4f, 0.5f}, {0.4f, 0.25f}, {0.95f, 0.5f}, {0.1f, 0.125f},
                 {1.5f, 0.5f}, {-0.5f, 0.5f}, {0.4f, 0.5f}};
    for (const auto& c : cases) {
        const float expected = 1.0f - std::pow(std::clamp(1.0f - c.k, 0.0f, 1.0f), c.f);
        EXPECT_FLOAT_EQ(lerp_step(c.k, c.f), expected) << c.k << " " << c.f;
    }
    // Same cache slot, other exponent: the entry is recomputed, not reused.
    EXPECT_FLOAT_EQ(cached_pow(0.9f, 0.5f), std::pow(0.9f, 0.5f));
    EXPECT_FLOAT_EQ(cached_pow(0.9f, 0.25f), std::pow(0.9f, 0.25f));
    EXPECT_FLOAT_EQ(cached_pow(0.9f, 0.5f), std::pow(0.9f, 0.5f));
}

TEST(FrameFixes, ClothGravityMatchesTheTurnBackOverTheStep) {
    const struct {
        float f, k, factor;
    } cases[] = {
        {0.5f, 0.1f, 0.9f * (1 - std::pow(0.9f, 0.5f)) / (std::pow(0.9f, 0.5f) * 0.1f)}, // m above f^2
        {0.5f, 0.9f, 0.25f},                                                             // m below f^2: f^2
        {0.5f, 0.00005f, 0.25f}, // k out of range: f^2
        {0.5f, 1.0f, 0.25f},
        {0.25f, 0.3f, 0.7f * (1 - std::pow(0.7f, 0.25f)) / (std::pow(0.7f, 0.25f) * 0.3f)},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(cloth_gravity_factor(c.f, c.k), c.factor, 1e-5) << c.f << " " << c.k;
}

// Everything below installs the fixes once on the fixture game (the install runs once per process).
// The game's Spine manager function, as a lifted function: the steps it was called with.
std::vector<float> g_spine_steps;
void game_spine(GuestContext* ctx) {
    float d = 0;
    std::memcpy(&d, reinterpret_cast<const void*>(*reinterpret_cast<const uint64_t*>(ctx->x[0] + 72) + 104),
                4);
    g_spine_steps.push_back(d);
}
constexpr uint64_t kSpineManagerOffset = 0x1940D60;

struct Installed : testing::Test {
    static void SetUpTestSuite() {
        Game& g = game();
        register_lifted_function(g.base + kSpineManagerOffset, game_spine);
        install_frame_fixes(g.base);
    }
    GuestContext ctx{};
    void site(uint64_t offset) { nx_site_inline(&ctx, game().base + offset); }
};

TEST_F(Installed, StepFactorsRatesAndTheThirtyHertzTick) {
    const struct {
        float step;
        int32_t target;
        bool native30; // else a 60 Hz scene
        float factor, ratio;
    } cases[] = {
        {1, 60, false, 1, 1},      // a 60 fps scene at a 60 fps target: native
        {1, 60, true, 0.5f, 0.5f}, // the example: 60 fps, native 30, one frame
        {0.5f, 120, true, 0.25f, 0.25f},
        {0.25f, 240, true, 0.125f, 0.125f},
        {0.1f, 240, true, 0.125f, 0.125f}, // at most an eight-fold slow-down
        {0, 60, true, 0.5f, 0.5f},         // no step: the rate ratio
        {3, 60, true, 1, 0.5f},            // a long frame is capped at one native step
    };
    for (const auto& c : cases) {
        // A 60 Hz site marks a 60 fps scene; the gameplay frame-rate site marks 30 again.
        site(c.native30 ? 0x7BF1C0 : 0x652960);
        update_fix_step(c.step, c.target);
        EXPECT_FLOAT_EQ(float(frame_fix_scale(kFixDt)), c.factor) << c.step << " @" << c.target;
        EXPECT_FLOAT_EQ(float(frame_fix_ratio(kFixDt)), c.ratio) << c.step << " @" << c.target;
    }
    // With native 60 at a 60 fps target both factors are 1: the fixes stay out of 60 Hz scenes.
    site(0x652960);
    update_fix_step(1, 60);
    EXPECT_EQ(frame_fix_scale(kFixUi), 1.0);
    EXPECT_EQ(frame_fix_ratio(kFixUi), 1.0);
    // The tick falls once per native step: every second frame at 0.5, every fourth at 0.25.
    site(0x7BF1C0);
    update_fix_step(2, 30); // factor 1: the accumulator restarts
    std::string ticks;
    for (int i = 0; i < 8; ++i) {
        update_fix_step(i < 4 ? 1.0f : 0.5f, i < 4 ? 60 : 120);
        ticks += fix_tick() ? 'T' : '.';
    }
    EXPECT_EQ(ticks, ".T.T...T");
}

// The first frame puts the talk-portrait hook in place of the game's Spine function: at 60 fps
// over a native 30 Hz scene the game's function runs every second frame with both steps.
TEST_F(Installed, TalkPortraitsRunOncePerNativeStepThroughTheHook) {
    site(0x7BF1C0);
    update_fix_step(1, 60); // the first frame: the function is replaced now
    const uint64_t address = game().base + kSpineManagerOffset;
    ASSERT_EQ(find_lifted_function(address), &port::spine_step_hook);
    const uint64_t object = mem::alloc_kernel(0x1000, 0x1000), record = object + 0x800;
    std::memcpy(reinterpret_cast<void*>(object + 72), &record, 8);
    const float d = 1.0f / 60;
    std::memcpy(reinterpret_cast<void*>(record + 104), &d, 4);
    g_spine_steps.clear();
    std::vector<float> expect;
    float since = 0; // the steps since the last native step
    for (int frame = 0; frame < 5; ++frame) {
        update_fix_step(1, 60);
        GuestContext c{};
        c.x[0] = object;
        find_lifted_function(address)(&c);
        since += d;
        if (fix_tick()) expect.push_back(std::exchange(since, 0.0f));
    }
    EXPECT_EQ(g_spine_steps, expect) << "one call a native step, with the sum of its frames' steps";
    ASSERT_GE(expect.size(), 2u);
    EXPECT_FLOAT_EQ(expect.back(), 2 * d);
    float after = 0;
    std::memcpy(&after, reinterpret_cast<const void*>(record + 104), 4);
    EXPECT_EQ(after, d) << "the frame's own step is put back";
}

TEST_F(Installed, ConstantSitesChangeOnlyTheGamesOwnValue) {
    site(0x7BF1C0);
    update_fix_step(1, 60); // factor 0.5
    const FixStats before = fix_stats_snapshot();
    const struct {
        uint32_t offset;
        int reg;
        uint32_t loaded, expected;
    } cases[] = {
        {0x107EAD8, 9, 0x3D08AB86, bits(std::bit_cast<float>(0x3D08AB86u) * 0.5f)}, // dt
        {0x107EAD8, 9, 0x3D088889, 0x3D088889},                                     // another value stays
        {0x1121A5C, 11, 0x3D08AB86, bits(std::bit_cast<float>(0x3D08AB86u) * 0.5f)},
        {0x112BFC8, 9, 0x3F733333, bits(std::pow(0.95f, 0.5f))}, // power
        {0x11E62C0, 9, 0x3F4CCCCD, bits(0.8f / 0.5f)},           // divide
        {0x133FD18, 8, 0x3ECCCCCD,
         bits(1 - std::pow(1 - std::bit_cast<float>(0x3ECCCCCDu), 0.5f))}, // lerp_step
    };
    for (const auto& c : cases) {
        ctx.x[c.reg] = c.loaded;
        site(c.offset + 4);
        EXPECT_EQ(ctx.x[c.reg], uint64_t(c.expected)) << std::hex << c.offset;
    }
    const FixStats after = fix_stats_snapshot();
    EXPECT_EQ(after.counters[kFixDt] - before.counters[kFixDt], 2u);
    EXPECT_EQ(after.counters[kFixAnim] - before.counters[kFixAnim], 2u);
    EXPECT_EQ(after.counters[kFixMap] - before.counters[kFixMap], 1u);

    // At 30 fps nothing changes and no counter moves; nor with the fixes off live.
    for (int pass = 0; pass < 2; ++pass) {
        update_fix_step(pass == 0 ? 2.0f : 1.0f, pass == 0 ? 30 : 60);
        live_frame_fixes(pass != 0 ? false : true);
        ctx.x[9] = 0x3D08AB86;
        site(0x107EAD8 + 4);
        EXPECT_EQ(ctx.x[9], 0x3D08AB86u);
    }
    live_frame_fixes(true);
    EXPECT_EQ(fix_stats_snapshot().counters[kFixDt], after.counters[kFixDt]);
}

TEST_F(Installed, NamedSitesAndTheTypingFix) {
    site(0x7BF1C0);
    update_fix_step(1, 60); // factor 0.5, ratio 0.5
    ctx.v[1].lo = bits(3.0f);
    site(0x133FB94);
    EXPECT_FLOAT_EQ(s_reg(ctx, 1), 1.5f);
    ctx.v[1].lo = bits(3.01f); // only the exact tuned value
    site(0x133FB94);
    EXPECT_FLOAT_EQ(s_reg(ctx, 1), 3.01f);
    ctx.x[8] = 2, ctx.x[9] = 4;
    site(0x14CF5DC);
    EXPECT_EQ(ctx.x[8], 1u); // round(1) is below 2: 1
    EXPECT_EQ(ctx.x[9], 2u);
    ctx.x[12] = 3;
    site(0x112291C);
    EXPECT_EQ(ctx.x[12], 6u);
    // The typing advances only on tick frames and only for the second argument 3.
    for (int frame = 0; frame < 2; ++frame, update_fix_step(1, 60)) {
        for (uint64_t arg : {3, 2}) {
            GuestContext c{};
            c.x[0] = 7, c.x[1] = arg;
            const int32_t skipped = nx_hook_entry(&c, game().base + 0x115D330);
            const bool expect_skip = arg == 3 && !fix_tick();
            EXPECT_EQ(skipped != 0, expect_skip) << frame << " " << arg;
            EXPECT_EQ(c.x[0], expect_skip ? 0u : 7u);
        }
    }
}

// Frame-rate settings on the fixture game: the start line, the live rate's outcomes, the threads.
TEST(FrameRateSettings, LiveRateOutcomesAndTheThreadsEndAtShutDown) {
    const auto dir = qorn_test::scratch_dir("fps_");
    open_log((dir / "log.txt").c_str(), LOG_INFO, 1, 0, 0);
    Game& g = game();
    g.i32(g.rate_object, 0x1DC) = 0; // before the first gameplay scene
    platform::set_env("ZELK_QORN_FPS60", "1");
    platform::set_env("ZELK_QORN_SMOOTH_STEP",
                      "AUTO"); // not "auto": a bool, unreadable -> on above 30, fixed
    frame_rate_settings(g.base);
    EXPECT_EQ(frame_rate_target(), 60);
    EXPECT_TRUE(smooth_step_on());
    live_frame_rate(119); // snaps to 60: unchanged, nothing logged
    live_frame_rate(120);
    g.i32(g.rate_object, 0x1DC) = 120;
    g.i32(g.rate_object, 0x1D8) = 60;
    g.i32(g.rate_object, 0x1E0) = 2;
    live_frame_rate(90); // the old rate is the game's: in force now
    EXPECT_EQ(g.i32(g.rate_object, 0x1DC), 60);
    live_frame_rate(30);
    EXPECT_TRUE(smooth_step_on()); // fixed, not automatic
    live_smooth_step(-1);
    EXPECT_FALSE(smooth_step_on());
    const std::string log = read_file(dir / "log.txt");
    EXPECT_NE(log.find("gameplay at 60 fps ([qorn] fps60 = 1, fps120 = 0, fps240 = 0, smooth_step = 1)"),
              std::string::npos);
    EXPECT_EQ(qorn_test::count_of(log, "[live] gameplay frame rate"), 3u);
    EXPECT_NE(
        log.find(
            "[live] gameplay frame rate 60 -> 120: from the next gameplay scene (the game's target was 0)"),
        std::string::npos);
    EXPECT_NE(log.find("[live] gameplay frame rate 120 -> 60: in force now (the game's target was 120)"),
              std::string::npos);

    auto thread_names = [] {
        std::string names;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream in(e.path() / "comm");
            std::string n;
            std::getline(in, n);
            names += n + "\n";
        }
        return names;
    };
    EXPECT_NE(thread_names().find("qorn.follow"), std::string::npos); // 120 started the follower
    EXPECT_NE(thread_names().find("qorn.clock"), std::string::npos);
    stop_frame_rate();
    stop_install_groups();
    EXPECT_EQ(thread_names().find("qorn."), std::string::npos);
    platform::unset_env("ZELK_QORN_FPS60");
    platform::unset_env("ZELK_QORN_SMOOTH_STEP");
}

} // namespace
