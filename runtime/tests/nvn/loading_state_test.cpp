// The loading flag and the loading-span record the render thread keeps up to date.
#include "gfx/nvn/loading_state.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace zelk::nvn;

// Feeds entries and exits to note_loading_span and checks both places they land: the snapshot from
// loading_ticks and the shared record from load_span_record. That state belongs to the process, so
// the first case needs a process in which no entry was noted before it. The second case runs in a
// child process for the same reason.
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
        // The sample is planted under the record's mutex with a recognisable time, so the later
        // check can tell that the span took it over instead of measuring its own start.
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
    // Opening the span uses the sample up: the next span cannot start from the same one.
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
    // The threadsafe style starts the test binary again for the child. Only its exit code reaches
    // the parent, so the checks are gathered in ok instead of being EXPECT lines.
    EXPECT_EXIT(
        {
            setenv("ZELK_DIAG_LOAD_LOG", "off", 1);
            note_loading_span(true);
            LoadingTicks t = loading_ticks();
            bool ok = t.entries == 1 && t.state && t.last_entry_tick > 0 && !t.span_opened_notice &&
                      !load_span_record().open && load_span_record().span_counter == 0 && !pacing_off_for_loading();
            note_loading_span(false);
            ok = ok && !loading_ticks().state && loading_ticks().last_exit_tick > 0;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
