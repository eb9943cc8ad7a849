// The session statistics line and the frame-time summary.
#include "play/process_end.h"

#include <gtest/gtest.h>

using namespace zelk::play;

TEST(SessionStats, HistogramCasesGiveTheirLines) {
    // Frame times pile up between calls, so the test clears them before its first check and again
    // at its end; a leftover sample would change the figures below.
    reset_frame_times();
    EXPECT_EQ(session_stats_text(), "no frames presented");
    for (int i = 0; i < 100; ++i)
        record_frame_time_us(16000);
    // The 1.6 s in all is printed as 2 s, and 1000 / 16 gives 62.5 fps.
    EXPECT_EQ(session_stats_text(), "100 frames in 2 s: mean 62.5 fps, 1% low 62.5 fps, 0.1% low 62.5 fps, "
                                    "longest 16.0 ms, 0 over 100 ms");
    reset_frame_times();
    record_frame_time_us(1500000);
    EXPECT_EQ(
        session_stats_text(),
        "1 frames in 2 s: mean 0.7 fps, 1% low 0.7 fps, 0.1% low 0.7 fps, longest 1500.0 ms, 1 over 100 ms");
    reset_frame_times();
}

TEST(SessionStats, SummaryOfTenTenThirty) {
    // The sum is 50 ms, so 3 / 0.05 gives 60 fps; 30 alone is above twice the median of 10.
    FrameTimeSummary s = summarize_frame_times({10, 30, 10});
    EXPECT_EQ(s.count, 3u);
    EXPECT_DOUBLE_EQ(s.median_ms, 10);
    EXPECT_DOUBLE_EQ(s.longest_ms, 30);
    EXPECT_EQ(s.over_twice_median, 1u);
    EXPECT_DOUBLE_EQ(s.mean_fps, 60);
    EXPECT_DOUBLE_EQ(s.seconds, 0.05);
    EXPECT_EQ(summarize_frame_times({}).count, 0u);
    EXPECT_DOUBLE_EQ(summarize_frame_times({}).mean_fps, 0);
}
