// The loading flag and the loading-span record the render thread keeps up to date.
#include "gfx/nvn/submit/loading_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace zelk::nvn;

TEST(LoadingState, ExitWithoutSpanThenTwoEntriesOpenOneSpanWithTwoPhases) {
    LoadSpanRecord& r = load_span_record();
    note_loading_span(false);
    LoadingTicks t = loading_ticks();
    EXPECT_GT(t.last_exit_tick, 0u);
    EXPECT_EQ(t.entries, 0u);
    EXPECT_EQ(t.last_entry_tick, 0u);
    EXPECT_FALSE(t.state);
    EXPECT_FALSE(t.span_opened_notice);
    EXPECT_FALSE(r.open);
    EXPECT_EQ(r.span_counter, 0u) << "an exit without a span touches only the exit tick and the state";

    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.prepared_start.time_ns = 12345;
        r.prepared_start_ready = true;
    }
    note_loading_span(true);
    note_loading_span(true);
    t = loading_ticks();
    EXPECT_EQ(t.entries, 2u);
    EXPECT_TRUE(t.state);
    EXPECT_TRUE(t.span_opened_notice);
    EXPECT_TRUE(r.open);
    EXPECT_EQ(r.span_counter, 1u) << "one span";
    EXPECT_EQ(r.stats.span_number, 1u);
    EXPECT_EQ(r.stats.phases, 2);
    EXPECT_EQ(r.stats.start.time_ns, 12345u) << "the prepared start sample is taken";
    EXPECT_FALSE(r.prepared_start_ready);
    EXPECT_EQ(r.stats.end_tick, 0u);

    note_loading_span(false);
    EXPECT_TRUE(r.open) << "the load statistics close the span";
    EXPECT_GT(r.stats.end_tick, 0u);
    EXPECT_GE(r.stats.end.time_ns, r.stats.start.time_ns);
    EXPECT_FALSE(loading_ticks().state);

    set_unpaced(true);
    EXPECT_TRUE(pacing_off_for_loading());
    set_pacing_off_for_loading(false);
    EXPECT_FALSE(pacing_off_for_loading());
}

TEST(LoadingState, LoadLogOffStillKeepsTicksCountAndState) {
    // [diag] load_log is read once per process: a fresh child reads it off.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("ZELK_DIAG_LOAD_LOG", "off", 1);
            note_loading_span(true);
            LoadingTicks t = loading_ticks();
            bool ok = t.entries == 1 && t.state && t.last_entry_tick > 0 && !t.span_opened_notice &&
                      !load_span_record().open && load_span_record().span_counter == 0 &&
                      !pacing_off_for_loading();
            note_loading_span(false);
            ok = ok && !loading_ticks().state && loading_ticks().last_exit_tick > 0;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {
uint64_t g_tick = 0;
uint64_t test_tick() {
    return g_tick;
}

// Loading screens as (start ms, end ms); a present every 100 ms reports finished loads.
std::vector<std::string> loads_of(const std::vector<std::pair<uint64_t, uint64_t>>& screens, uint64_t until) {
    set_loading_tick_source(test_tick);
    std::vector<std::string> lines;
    for (g_tick = 1; g_tick <= until; g_tick += 100) {
        for (const auto& [start, end] : screens) {
            if (g_tick == start) note_loading_span(true);
            if (g_tick == end) note_loading_span(false);
        }
        if (std::string line = report_finished_load(); !line.empty()) lines.push_back(line);
    }
    set_loading_tick_source(nullptr);
    return lines;
}
} // namespace

TEST(LoadingState, ScreensWithinTwoSecondsAreOneLoadAndFurtherApartTwo) {
    // 1.5 s between the first screen's end and the second's start: one load of two screens.
    std::vector<std::string> lines = loads_of({{101, 1101}, {2601, 3101}}, 8001);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" in 2 loading screens; "), std::string::npos) << lines[0];
    // 2.5 s apart: the first load is reported before the second screen starts.
    lines = loads_of({{101, 1101}, {3601, 4101}}, 9001);
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& l : lines)
        EXPECT_NE(l.find(" in 1 loading screen; "), std::string::npos) << l;
    EXPECT_LT(std::stoull(lines[0].substr(5)), std::stoull(lines[1].substr(5))) << "numbered in order";
}

TEST(LoadingState, ALoadBeginsAtThePresentBeforeTheStallThatLedIntoIt) {
    // Checked presents between loads: when a low-draw present comes after a gap, the candidate
    // begin is the present before the gap, and a load that starts later takes it.
    LoadSpanRecord& r = load_span_record();
    set_loading_tick_source(test_tick);
    g_tick = 100000;
    note_loading_frame(false, false); // the last present of play
    const uint64_t before_stall = r.current.time_ns;
    note_loading_frame(true, true); // after the stall
    g_tick += 200;
    note_loading_frame(true, false);
    EXPECT_TRUE(r.prepared_start_ready);
    EXPECT_EQ(r.prepared_start_kind, 1u);
    note_loading_span(true);
    EXPECT_EQ(r.stats.start.time_ns, before_stall) << "the load begins where the stall began";
    note_loading_frame(true, true); // a present after a gap during the load: the load's end
    const uint64_t last_gap = r.prepared_end.time_ns;
    note_loading_span(false);
    EXPECT_EQ(r.stats.end.time_ns, last_gap);
    g_tick += 1999;
    EXPECT_TRUE(report_finished_load().empty()) << "1999 ms after the last screen the load goes on";
    g_tick += 1;
    const std::string line = report_finished_load();
    EXPECT_EQ(line.rfind("load ", 0), 0u) << line;
    EXPECT_NE(line.find(" in 1 loading screen; "), std::string::npos) << line;
    EXPECT_FALSE(r.open);
    set_loading_tick_source(nullptr);
}
