// The dynamic-resolution controller driven by a simulated clock: each frame advances time by the
// frame time a model gives for the current scale, and the controller sees the presented count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "gfx/output/picture/dynres.h"

using namespace zelk::gfx;

namespace {

int64_t g_now = 0;
int64_t sim_clock() {
    return g_now;
}
std::vector<float> g_heard;
void listener(float s) {
    g_heard.push_back(s);
}

struct Model {
    double fps_at_full; // frames per second at scale 1.0
    double exponent;    // fps grows as scale^-exponent (0: the scale gains nothing)
    double fps(float scale) const { return fps_at_full * std::pow(1.0 / scale, exponent); }
};

class Dynres : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_dynres_for_tests();
        g_now = 1'000'000'000;
        g_heard.clear();
        set_dynres_clock(sim_clock);
        install_scale_listener(listener);
    }
    void TearDown() override {
        set_dynres_clock(nullptr);
        reset_dynres_for_tests();
    }
    void target(double fps, double min_scale = 0.7, double gain = 3) {
        dynres_shared().target_override_x10 = int32_t(std::lround(fps * 10));
        dynres_shared().min_override_x100 = int32_t(std::lround(min_scale * 100));
        dynres_shared().gain_override_x10 = int32_t(std::lround(gain * 10));
    }
    // Runs the model for the given simulated seconds.
    void run(const Model& m, double seconds) {
        const int64_t end = g_now + int64_t(seconds * 1e9);
        while (g_now < end) {
            g_now += int64_t(1e9 / m.fps(dynres_state().scale));
            dynres_tick(++frames);
        }
    }
    uint64_t frames = 0;
};

TEST_F(Dynres, RoundingOfScalesAndTargetOff) {
    target(60);
    EXPECT_FLOAT_EQ(set_render_scale(0.949f, "test", 0, 60), 0.9f);
    EXPECT_FLOAT_EQ(set_render_scale(1.04f, "test", 0, 60), 1.0f);
    EXPECT_FLOAT_EQ(set_render_scale(0.2f, "test", 0, 60), 0.7f); // never below the lowest
    const size_t heard = g_heard.size();
    EXPECT_FLOAT_EQ(set_render_scale(0.7f, "test", 0, 60), 0.7f);
    EXPECT_EQ(g_heard.size(), heard); // unchanged: nothing happens
    target(0);
    run({30, 2}, 2);
    EXPECT_FLOAT_EQ(dynres_state().scale, 1.0f); // target off brings it back
    EXPECT_EQ(dynres_shared().scale_percent.load(), 100);
}

TEST_F(Dynres, ScenarioTable) {
    struct Case {
        const char* name;
        Model model;
        double seconds;
        float want_lowest; // the lowest scale it tried
        float want_final;  // 0: not checked (a probe up may be running)
    };
    const Case cases[] = {
        // 45 fps at full size, 60 wanted, fps following the pixel count: 0.9 gives 55.6 fps, so
        // it goes on to 0.8 (70.3 fps) and no further.
        {"steps down while the gain holds", {45, 2}, 200, 0.8f, 0.0f},
        // Nothing gained by smaller sizes: the step is undone and the scale stays 1.0.
        {"a useless step is tried and undone", {50, 0}, 100, 0.9f, 1.0f},
        // On target from the start: nothing moves.
        {"on target", {61, 2}, 120, 1.0f, 1.0f},
        // Before 30 s nothing is decided.
        {"no decision in the first 30 s", {40, 2}, 28, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SetUp();
        target(60);
        frames = 0;
        run(c.model, c.seconds);
        // The lowest scale it settled on (probes up from there come and go).
        float lowest = 1.0f;
        for (float h : g_heard)
            lowest = std::min(lowest, h);
        EXPECT_FLOAT_EQ(lowest, c.want_lowest) << c.name;
        if (c.want_final > 0) {
            EXPECT_FLOAT_EQ(dynres_state().scale, c.want_final) << c.name;
        }
        TearDown();
    }
}

TEST_F(Dynres, UndoneStepsAreBlockedForDoublingCooldowns) {
    target(60);
    // The first undo blocks 0.9 for 60 s, the next for 120 s: cool-downs double up to 480.
    std::vector<double> cooldowns;
    double last = dynres_state().cooldown_s;
    EXPECT_DOUBLE_EQ(last, 60);
    for (int i = 0; i < 60 && cooldowns.size() < 4; ++i) {
        run({50, 0}, 20);
        if (dynres_state().cooldown_s != last) cooldowns.push_back(last = dynres_state().cooldown_s);
    }
    ASSERT_GE(cooldowns.size(), 3u);
    EXPECT_DOUBLE_EQ(cooldowns[0], 120);
    EXPECT_DOUBLE_EQ(cooldowns[1], 240);
    EXPECT_DOUBLE_EQ(cooldowns[2], 480);
    for (float s : g_heard)
        EXPECT_TRUE(std::fabs(s - 0.9f) < 1e-6f || s == 1.0f) << s;
}

TEST_F(Dynres, UncleanWindowsAddNoSample) {
    target(60);
    run({60, 2}, 5);
    EXPECT_GT(dynres_state().samples, 0);
    // One 150 ms hitch inside a window clears the samples when that window closes.
    g_now += 150'000'000;
    const int64_t window = dynres_state().window_start_ns;
    while (dynres_state().window_start_ns == window) {
        g_now += 16'666'667;
        dynres_tick(++frames);
    }
    EXPECT_EQ(dynres_state().samples, 0);
    // So does a window of fewer than 5 frames.
    run({60, 2}, 2);
    ASSERT_GT(dynres_state().samples, 0);
    for (int i = 0; i < 3; ++i) {
        g_now += 200'000'000;
        dynres_tick(++frames);
    }
    EXPECT_EQ(dynres_state().samples, 0);
}

TEST_F(Dynres, SwitchingOffReturnsToFullSize) {
    target(60);
    set_render_scale(0.8f, "test", 0, 60);
    set_dynres_enabled(false);
    dynres_tick(++frames);
    EXPECT_FLOAT_EQ(dynres_state().scale, 1.0f);
    EXPECT_FLOAT_EQ(g_heard.back(), 1.0f);
}

} // namespace
