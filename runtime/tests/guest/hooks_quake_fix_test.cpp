// The cutscene-quake fix: when it steps aside, when it runs the quake step itself, and the
// one-time lookup lines.
#include "hooks_support.h"
#include "port/hook_quake_fix.h"

#include "guest/hook_registry.h"
#include "guest/lifted_functions.h"

#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::port;

namespace {
// scale() and due() hand these two values to the hook, so a test sets them just before each call;
// groups other than kQuakeFixGroup get 1.0.
double g_scale = 1.0;
bool g_due = false;
int g_steps = 0;
std::atomic<uint64_t> g_counters[10];
double scale(int group) {
    return group == kQuakeFixGroup ? g_scale : 1.0;
}
bool due() {
    return g_due;
}
void quake_step(GuestContext* ctx) {
    ++g_steps;
    ctx->x[0] = 0x51;
}
constexpr uint64_t kBase = 0x7100000000;
} // namespace

TEST(QuakeFix, RunsTheStepOnlyWhenScalingAndOffTick) {
    hooktest::LogCapture log;
    register_lifted_function(kBase + kQuakeStepOffset, quake_step);
    set_quake_fix_sources({scale, due, g_counters, kBase});
    add_midhook(kBase + kQuakeSiteOffset, cutscene_quake_fix, nullptr);
    GuestContext ctx{};
    // steps is a running total, since g_steps is not reset between rows: 0, 0, 0, 1, 2. Scale
    // 0.9995 off tick still answers 0, so a value that close to 1.0 counts as unscaled.
    struct Case {
        double scale;
        bool due;
        int32_t answer;
        int steps;
    } cases[] = {{1.0, false, 0, 0},
                 {0.9995, false, 0, 0},
                 {0.5, true, 0, 0},
                 {0.5, false, 1, 1},
                 {0.25, false, 1, 2}};
    for (const Case& c : cases) {
        g_scale = c.scale;
        g_due = c.due;
        EXPECT_EQ(nx_site_midhook(&ctx, kBase + kQuakeSiteOffset), c.answer) << c.scale << " " << c.due;
        EXPECT_EQ(g_steps, c.steps);
    }
    EXPECT_EQ(ctx.x[0], 0x51u);
    EXPECT_EQ(g_counters[4].load(), 2u);
    EXPECT_EQ(g_counters[9].load(), 2u);
    // Two of the rows run the step, yet the line is logged a single time.
    EXPECT_EQ(log.count("the cutscene quake runs on 30 Hz ticks (f_11eb084 found)"), 1u);
}

TEST(QuakeFix, MissingStepIsReportedOnceAndTheSiteRuns) {
    hooktest::LogCapture log;
    set_quake_fix_sources({scale, due, g_counters, kBase});
    // With g_due left at false this is the pair that ran the step above, so the 0 answers come
    // from the failed lookup. That needs a process in which quake_step was not registered and slot
    // 9 is still zero.
    g_scale = 0.5;
    GuestContext ctx{};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cutscene_quake_fix(&ctx, kBase + kQuakeSiteOffset, nullptr), 0);
    EXPECT_EQ(
        log.count(
            "frame-rate fixes: no f_11eb084 in this build (main.sites midhook 0x71011eb084): the cutscene "
            "quake runs every frame"),
        1u);
    EXPECT_EQ(g_counters[9].load(), 0u);
}
