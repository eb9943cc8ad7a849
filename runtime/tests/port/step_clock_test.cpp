// The game step clock on a replacement time source, reached through the frame-step site hooks
// that the registry calls: fixed pacing after a late frame, the smoother's restart and clamp,
// the stuck tracker, the deterministic step, the site writes and the end-of-run line.
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/title_profile.h"
#include "guest/hook_registry.h"
#include "platform/clock.h"
#include "port/game_clock.h"
#include "port/hook_frame_steps.h"
#include "port/step_clock.h"
#include "support/scratch_dir.h"

using namespace zelk;
using namespace zelk::port;

namespace {

constexpr uint64_t kBase = 0x7200000000ull;
double g_now = 0;

const StepUseSite kUses[] = {
    {0x2000, 1, 3, {}, 0},    // X3 = s
    {0x2010, 2, 4, {}, 0},    // X4 = -s
    {0x2020, 4, 5, {}, 2.0f}, // V5 = {b x 2, 0, 0, 0}
};
const FrameStepSites kSites = {0x1000, kUses, 3, 0, 0, 0, 0, 0x3000};

struct StepClock : testing::Test {
    GuestContext ctx{};
    void SetUp() override {
        static bool hooked = false;
        if (!hooked) {
            hooked = true;
            install_step_clock_bodies();
            install_frame_step_site_hooks(kSites, kBase, game_clock().hook_ids);
        }
        start(TimeSettings{});
    }
    void start(TimeSettings t) {
        GameClock& c = game_clock();
        c.settings = t;
        c.running.engine = StepEngineState{};
        c.running.engine.last = 1.0 / 60;
        c.has_prev = 0;
        c.frame = 0;
        c.deterministic = 0;
        c.stuck_accumulator = 0;
        c.stats = GameClockStats{};
        c.started = 1;
        c.host_clock = [] { return g_now; };
        set_step(1.0f / 60.0f);
    }
    void frame(double at) {
        g_now = at;
        EXPECT_EQ(nx_hook_entry(&ctx, kBase + 0x1000), 0); // the game's frame function still runs
    }
    double step() const { return published_step(); }
};

TEST_F(StepClock, FixedPacingAfterAThreePeriodFrameDoesNotHurryLaterOnes) {
    TimeSettings t;
    t.mode = TIME_FIXED;
    t.rate = 60;
    start(t);
    const double p = 1.0 / 60;
    frame(0);       // first frame: the next deadline is one period on
    frame(3 * p);   // three periods late: no wait, the next deadline is one period after it
    frame(3.5 * p); // early: paced to 4 p
    frame(4.2 * p); // early again: paced to 5 p
    const GameClockStats& st = game_clock().stats;
    EXPECT_EQ(st.paced_waits, 2u);
    EXPECT_NEAR(game_clock().last_frame_time, 5 * p, 1e-12);
    EXPECT_NEAR(game_clock().next_deadline, 6 * p, 1e-12);
    EXPECT_NEAR(st.elapsed_max, 3 * p, 1e-12);
    EXPECT_FLOAT_EQ(float(step()), float(p)); // fixed: 1 / rate
    EXPECT_EQ(game_clock().active.load(), 1u);
}

TEST_F(StepClock, SmootherRestartsOnASuddenLongFrameAndCountsClamps) {
    TimeSettings t;
    t.mode = TIME_REAL;
    t.smooth = 4;
    t.min_rate = 10;
    t.max_rate = 480;
    t.pace = 0;
    start(t);
    double now = 0;
    frame(now);
    for (int i = 0; i < 4; ++i)
        frame(now += 1.0 / 60);
    EXPECT_NEAR(step(), 1.0 / 60, 1e-6);
    frame(now += 5.0 / 60); // 5x: the ring restarts and the step follows at once
    EXPECT_NEAR(step(), 5.0 / 60, 1e-6);
    EXPECT_EQ(game_clock().running.engine.restarts, 1u);
    frame(now += 0.5); // above 1 / min_rate: clamped to 0.1 and counted
    EXPECT_EQ(game_clock().running.engine.clamped, 1u);
    EXPECT_EQ(game_clock().running.engine.restarts, 1u); // 0.1 is within half of the ring's mean
}

TEST_F(StepClock, ModeOffPublishesNothingOrOnlyPaces) {
    TimeSettings t;
    t.mode = TIME_OFF;
    t.off_rate = 0;
    start(t);
    frame(0);
    frame(1);
    EXPECT_EQ(game_clock().active.load(), 0u);
    EXPECT_EQ(game_clock().frame, 0u);
    ctx.x[3] = 77;
    nx_site_midhook(&ctx, kBase + 0x2000);
    EXPECT_EQ(ctx.x[3], 77u); // the game's own value
    t.off_rate = 30;
    start(t);
    frame(0);
    frame(0.01); // paced to 1/30, the step stays 1/60 and is not in force
    EXPECT_EQ(game_clock().stats.paced_waits, 1u);
    EXPECT_NEAR(game_clock().last_frame_time, 1.0 / 30, 1e-12);
    EXPECT_EQ(game_clock().active.load(), 0u);
}

TEST_F(StepClock, DeterministicStepAndTheSiteWrites) {
    TimeSettings t;
    t.mode = TIME_REAL;
    start(t);
    set_step_override(30);
    for (int i = 0; i < 3; ++i)
        frame(123.0); // the host time is not read
    EXPECT_FLOAT_EQ(float(step()), 1.0f / 30);
    EXPECT_NEAR(game_clock().det_time, 0.1, 1e-12);
    EXPECT_NEAR(game_clock().stats.sim_seconds, 0.1, 1e-6);
    nx_site_midhook(&ctx, kBase + 0x2000);
    nx_site_midhook(&ctx, kBase + 0x2010);
    nx_site_midhook(&ctx, kBase + 0x2020);
    EXPECT_EQ(ctx.x[3], uint64_t(std::bit_cast<uint32_t>(1.0f / 30)));
    EXPECT_EQ(ctx.x[4], uint64_t(std::bit_cast<uint32_t>(-1.0f / 30)));
    EXPECT_FLOAT_EQ(std::bit_cast<float>(uint32_t(ctx.v[5].lo)), (1.0f / 30) / (1.0f / 60) * 2);
    EXPECT_EQ(ctx.v[5].lo >> 32, 0u);
    EXPECT_EQ(ctx.v[5].hi, 0u);
    set_step_override(0);
    EXPECT_EQ(game_clock().deterministic, 0);
}

TEST_F(StepClock, StuckTrackerRunsOncePerSixtiethOfASecond) {
    const struct {
        float step;
        const char* runs; // R: the tracker runs, .: skipped
    } cases[] = {{1.0f / 120, ".R.R.R"}, {1.0f / 240, "...R...R"}, {1.0f / 60, "RRRR"}, {1.0f / 30, "RRR"}};
    for (const auto& c : cases) {
        TimeSettings t;
        start(t);
        game_clock().active.store(1);
        set_step(c.step);
        std::string runs;
        for (size_t i = 0; c.runs[i]; ++i)
            runs += nx_hook_entry(&ctx, kBase + 0x3000) ? '.' : 'R';
        EXPECT_EQ(runs, c.runs) << c.step;
    }
}

TEST_F(StepClock, WaitUntilReachesTheDeadlineOnTheHostClock) {
    game_clock().host_clock = nullptr;
    const double deadline = clock_now() + 0.003;
    wait_until(deadline);
    EXPECT_GE(clock_now(), deadline);
}

TEST_F(StepClock, EndOfRunLineThenTheHooksAreGone) {
    const auto dir = qorn_test::scratch_dir("step_");
    open_log((dir / "log.txt").c_str(), LOG_INFO, 1, 0, 0);
    TimeSettings t;
    t.mode = TIME_FIXED;
    start(t);
    frame(0);
    frame(1.0 / 60);
    end_step_clock();
    flush_log_now();
    std::ifstream in(dir / "log.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("end of run: 2 frames, step last 16.667 ms"), std::string::npos) << ss.str();
    const uint64_t frames = game_clock().frame;
    frame(2.0 / 60); // no hook any more
    EXPECT_EQ(game_clock().frame, frames);
    EXPECT_EQ(game_clock().active.load(), 0u);
}

} // namespace
