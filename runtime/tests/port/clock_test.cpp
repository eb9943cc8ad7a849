// The game clock: [time] clamps, the start-up step, the frame CSV and the guest tick.
#include "../app/entry_test_support.h"

#include "core/config.h"
#include "core/title_profile.h"
#include "platform/process.h"
#include "port/game_clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using namespace zelk;

namespace {

// Environment overrides reach every getter, so each row sets its keys through ZELK_TIME_*.
struct EnvRow {
    // The pairs hold bare pointers, so the strings must outlive the row; the table's literals do.
    // The keys are kept for the destructor.
    std::vector<std::pair<const char*, const char*>> vars;
    // The loop walks the member, since the parameter has been moved from by then.
    EnvRow(std::vector<std::pair<const char*, const char*>> v) : vars(std::move(v)) {
        for (auto& [k, val] : vars)
            zelk::platform::set_env(k, val);
    }
    // Keys are unset, not put back to an earlier value, so a key that was set before the row is
    // gone after it.
    ~EnvRow() {
        for (auto& [k, val] : vars)
            zelk::platform::unset_env(k);
    }
};

} // namespace

TEST(TimeSettings, ClampsAndModes) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        // A predicate instead of an expected struct, so a row can look at just the fields its keys
        // affect.
        std::function<bool(const TimeSettings&)> check;
    };
    // Numbers out of range are pulled to the nearest bound, not rejected: a rate of 5 becomes 10
    // and 5000 becomes 1000. The lower rate is also held to the upper one, so min 100 with max 60
    // leaves both at 60. The mode words are checked through several spellings, capitals included.
    const Case cases[] = {
        {"defaults",
         {},
         [](const TimeSettings& s) {
             // This row sets no key, so it passes only while the process environment carries no
             // override that changes one of these fields.
             return s.mode == TIME_REAL && s.rate == 60 && s.off_rate == 0 && s.max_rate == 480 &&
                    s.min_rate == 30 && s.smooth == 4 && s.pace && s.movie_max == 0.5 && s.log_every == 0 &&
                    s.csv.empty() && s.game_base == 0x7100000000ull;
         }},
        {"retail in capitals is off",
         {{"ZELK_TIME_MODE", "RETAIL"}},
         [](const TimeSettings& s) { return s.mode == TIME_OFF; }},
        {"0 is off", {{"ZELK_TIME_MODE", "0"}}, [](const TimeSettings& s) { return s.mode == TIME_OFF; }},
        {"lock is fixed",
         {{"ZELK_TIME_MODE", "lock"}},
         [](const TimeSettings& s) { return s.mode == TIME_FIXED; }},
        {"on is real", {{"ZELK_TIME_MODE", "on"}}, [](const TimeSettings& s) { return s.mode == TIME_REAL; }},
        {"rate 5 -> 10", {{"ZELK_TIME_RATE", "5"}}, [](const TimeSettings& s) { return s.rate == 10; }},
        {"rate 5000 -> 1000",
         {{"ZELK_TIME_RATE", "5000"}},
         [](const TimeSettings& s) { return s.rate == 1000; }},
        {"off rate 9000 -> 2000",
         {{"ZELK_TIME_OFF_RATE", "9000"}},
         [](const TimeSettings& s) { return s.off_rate == 2000; }},
        {"min 100 over max 60 -> 60",
         {{"ZELK_TIME_MIN_RATE", "100"}, {"ZELK_TIME_MAX_RATE", "60"}},
         [](const TimeSettings& s) { return s.max_rate == 60 && s.min_rate == 60; }},
        {"max 10 -> 30",
         {{"ZELK_TIME_MAX_RATE", "10"}},
         [](const TimeSettings& s) { return s.max_rate == 30; }},
        {"min 1 -> 5", {{"ZELK_TIME_MIN_RATE", "1"}}, [](const TimeSettings& s) { return s.min_rate == 5; }},
        {"smooth 1 stays", {{"ZELK_TIME_SMOOTH", "1"}}, [](const TimeSettings& s) { return s.smooth == 1; }},
        {"smooth 0 -> 1", {{"ZELK_TIME_SMOOTH", "0"}}, [](const TimeSettings& s) { return s.smooth == 1; }},
        {"smooth 100 -> 64",
         {{"ZELK_TIME_SMOOTH", "100"}},
         [](const TimeSettings& s) { return s.smooth == 64; }},
        {"movie max 9 -> 5",
         {{"ZELK_TIME_MOVIE_MAX", "9"}},
         [](const TimeSettings& s) { return s.movie_max == 5; }},
        {"movie max 0 -> 0.01",
         {{"ZELK_TIME_MOVIE_MAX", "0"}},
         [](const TimeSettings& s) { return s.movie_max == 0.01; }},
        {"log every -5 -> 0",
         {{"ZELK_TIME_LOG_EVERY", "-5"}},
         [](const TimeSettings& s) { return s.log_every == 0; }},
        {"log every 2000000 -> 1000000",
         {{"ZELK_TIME_LOG_EVERY", "2000000"}},
         [](const TimeSettings& s) { return s.log_every == 1000000; }},
        {"flags off",
         {{"ZELK_TIME_PACE", "0"}, {"ZELK_TIME_FIX_BUDGET", "off"}},
         [](const TimeSettings& s) { return !s.pace && !s.fix_budget && s.fix_streaming; }},
    };
    for (const Case& c : cases) {
        // The row lives for one pass of the loop: its keys are set before the settings are read
        // and cleared before the next case. Otherwise the max rate of 60 from one case would still
        // be in force for a later one.
        EnvRow row(c.env);
        EXPECT_TRUE(c.check(read_time_settings())) << c.name;
    }
}

// The clock is one object for the process and takes its settings once, while the tests here expect
// different modes and steps from it. Each therefore needs a process of its own; after this one,
// the real-mode test would find a step of 1/30.
TEST(GameClock, FixedModeStepsAtItsRateAndWritesTheCsvHeader) {
    entry_test::ScratchDir dir;
    std::string csv = dir / "frames.csv";
    TimeSettings s;
    s.mode = TIME_FIXED;
    s.rate = 30;
    s.smooth = 200; // clamped again in the running copy
    s.csv = csv;
    apply_time_settings(s);
    GameClock& c = game_clock();
    EXPECT_EQ(c.started, 1);
    EXPECT_DOUBLE_EQ(c.running.step, 1.0 / 30.0);
    EXPECT_EQ(c.running.settings.smooth, 64);
    EXPECT_EQ(c.active.load(), 0u);
    // Starting the clock does not publish the fixed step: readers still get 1/60 as a float
    // although the running step is 1/30.
    EXPECT_EQ(published_step(), 1.0f / 60.0f);
    EXPECT_TRUE(c.hook_ids.empty()); // the built-in profile lists no frame-step sites
    // The header may still sit in the stdio buffer, and the file is read back through a separate
    // handle, so it is flushed first.
    std::fflush(c.csv);
    // No frame has run, so the header line is the whole file.
    EXPECT_EQ(entry_test::read_file(csv), "frame,host_s,elapsed_s,step_s,sim_s,movie_frames,render_s\n");
    // Applied once per process.
    TimeSettings again;
    // A mode unlike the first one, so that a second application taking effect would show.
    again.mode = TIME_OFF;
    apply_time_settings(again);
    EXPECT_EQ(c.settings.mode, TIME_FIXED);
}

// The harness's step-rate command: a rate makes the clock deterministic at 1/rate s; 0 goes back
// to the state it started in (the host clock outside a deterministic harness run).
TEST(GameClock, StepOverrideSetsAndRestoresTheDeterministicStep) {
    apply_time_settings(TimeSettings{});
    GameClock& c = game_clock();
    EXPECT_EQ(c.deterministic, 0);
    set_step_override(30);
    EXPECT_EQ(c.deterministic, 1);
    EXPECT_DOUBLE_EQ(c.deterministic_step, 1.0 / 30.0);
    set_step_override(0);
    EXPECT_EQ(c.deterministic, 0);
}

TEST(GameClock, RealModeStartsAtOneSixtiethAsAFloat) {
    apply_time_settings(TimeSettings{});
    // This is 1/60 rounded to float and widened to double. Computed in double it would be
    // 0.016666666666666666, and the exact comparison would fail.
    EXPECT_EQ(game_clock().running.step, 0.01666666753590107);
    // One call must reach both the published value and the clock's own field, with the float
    // unchanged.
    set_step(0.025f);
    EXPECT_EQ(published_step(), 0.025f);
    EXPECT_EQ(game_clock().current_step, 0.025f);
}

TEST(GameClock, UnwritableCsvIsNoFailure) {
    TimeSettings s;
    // The folder is missing, so the file cannot be created; the clock must still start, with a
    // null stream.
    s.csv = "/nonexistent-folder/frames.csv";
    apply_time_settings(s);
    EXPECT_EQ(game_clock().csv, nullptr);
    EXPECT_EQ(game_clock().started, 1);
}

TEST(GuestTicks, OlderModelRunsAt19_2MHz) {
    EXPECT_EQ(guest_tick_frequency(), 19200000u);
}

TEST(GuestTicks, NewerModelRunsAt31_25MHzForTheWholeRun) {
    // Static, so the profile outlives the test in case its pointer is kept after publishing.
    static TitleProfile newer;
    newer.newer_model = 1;
    publish_title_profile(&newer);
    EXPECT_EQ(guest_tick_frequency(), 31250000u);
    newer.newer_model = 0; // a later change is not seen
    EXPECT_EQ(guest_tick_frequency(), 31250000u);
}
