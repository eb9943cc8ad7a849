// The replay statistics: the period counted in presents and the three lines' arithmetic.
#include "gfx/support/vk_test_support.h"
#include "support/text_count.h"

#include "core/config.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/replay/draw_prepare.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/replay/replay_stats.h"
#include "gfx/nvn/submit/replay_state.h"
#include "platform/process.h"

#include <gtest/gtest.h>

namespace {

using namespace zelk;
using namespace zelk::nvn;

void set_env_setting(const char* key, const char* value) {
    platform::set_env(env_name_for("nvn", key).c_str(), value);
    invalidate_setting_cache();
}

TEST(ReplayStats, PrintsEveryNPresentsAndFlipsTheLeanSwitch) {
    const auto log = vktest::open_test_log();
    set_env_setting("replay_stats", "60");
    set_env_setting("lean_ab", "1");
    reset_replay_statics();
    reset_draw_state();
    const bool lean = draw_state().settings.lean_draws;
    replay_stats_step(replay_state(), 7); // the first counted submission opens the period
    for (uint64_t p : {7, 30, 66})
        replay_stats_step(replay_state(), p);
    EXPECT_EQ(qorn_test::count_of(vktest::log_text(log), "nvn.rstats"), 0u);
    replay_stats_step(replay_state(), 67); // the 60th present after the period began
    replay_stats_step(replay_state(), 67); // submissions of the same frame print nothing more
    EXPECT_EQ(qorn_test::count_of(vktest::log_text(log), "nvn.rstats"), 3u);
    EXPECT_NE(draw_state().settings.lean_draws, lean);
    replay_stats_step(replay_state(), 126);
    EXPECT_EQ(qorn_test::count_of(vktest::log_text(log), "nvn.rstats"), 3u);
    replay_stats_step(replay_state(), 127);
    const std::string text = vktest::log_text(log);
    EXPECT_EQ(qorn_test::count_of(text, "nvn.rstats"), 6u);
    EXPECT_EQ(qorn_test::count_of(text, "60 frames: replay "), 2u);
    EXPECT_EQ(qorn_test::count_of(text, "stats' own cost: "), 2u);
    EXPECT_EQ(qorn_test::count_of(text, "out_prog_dirty -1: out passes/frame"), 2u);
    EXPECT_EQ(draw_state().settings.lean_draws, lean);
}

// The resolve counts of the texture side reach the line as the period's increase per frame.
TEST(ReplayStats, ThePeriodTakesTheOwnersCountsOfResolves) {
    const auto log = vktest::open_test_log();
    set_env_setting("replay_stats", "60");
    set_env_setting("lean_ab", "0");
    reset_replay_statics();
    reset_draw_state();
    ResolveCounters& r = resolve_counters();
    r.texture_uncached += 500; // before the period: not counted
    replay_stats_step(replay_state(), 1000);
    r.texture_uncached += 120;
    r.image_uncached += 60;
    r.memo_hits += 240;
    replay_stats_step(replay_state(), 1060);
    const std::string text = vktest::log_text(log);
    EXPECT_NE(text.find("resolves/frame tex 2 img 1 (memo 4)"), std::string::npos) << text;
}

TEST(ReplayStats, LinesDivideByFramesDrawsSetsAndChecks) {
    ReplayStats s;
    s.c[kRsReplayTicks] = 10000;
    s.c[kRsPrepTicks] = 2000;
    s.c[kRsCallTicks] = 1000;
    s.c[kRsDraws] = 100;
    s.c[kRsSets] = 40;
    s.c[kRsSetsCached] = 10;
    s.c[kRsBindChecks] = 8;
    s.c[kRsEqualBinds] = 2;
    s.c[kRsTscReads] = 400;
    RstatsInputs in;
    in.tsc_cycles = 25;
    // 2 frames at 0.5 us a tick: replay 10000 ticks = 5 ms, 2.5 ms a frame.
    const std::string t = replay_stats_lines(s, 2, 0.5, in);
    EXPECT_NE(t.find("2 frames: replay 2.50 ms/frame = draw setup 0.50 + call 0.25 + out 0.00 + dispatch "
                     "0.00 + rest 1.75 | 50 draws/frame"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("per draw us: head 0.00 prep 10.00"), std::string::npos) << t;
    EXPECT_NE(t.find("sets/frame 20 (25.0% cached"), std::string::npos) << t;
    EXPECT_NE(t.find("binds/frame 4 (25.0% same)"), std::string::npos) << t;
    // 25 cycles x 400 reads x 0.5 us / 1000 / 2 frames = 2.5 ms: the replay without them is 0.
    EXPECT_NE(t.find("200 TSC reads/frame (4.0 a draw) at 25.0 cycles each = 2.50 ms/frame"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("is about 0.00 ms/frame"), std::string::npos) << t;
    // Without draws, sets or checks the quotients print as 0; a clock that did not move too.
    const std::string z = replay_stats_lines(ReplayStats{}, 1, 0, RstatsInputs{});
    EXPECT_NE(z.find("1 frames: replay 0.00 ms/frame"), std::string::npos) << z;
    EXPECT_NE(z.find("(0.0% cached"), std::string::npos) << z;
    EXPECT_EQ(z.find("nan"), std::string::npos) << z;
}

} // namespace
