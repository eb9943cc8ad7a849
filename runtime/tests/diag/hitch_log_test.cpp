// The hitch log over a test clock: its summary lines, the one spike report a second, the
// frame-time report's forms and scene timing.
#include "diag/hitch_log.h"

#include "core/config.h"
#include "diag/crash_report.h"
#include "diag/frame_time.h"
#include "diag/load_samples.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

// Counts the allocations of the calling code while asked to (operator new comes here too); the
// C library's own entry makes that possible with glibc only.
std::atomic<bool> g_count_allocations{false};
std::atomic<int> g_allocations{0};
#if defined(__GLIBC__)
constexpr bool kCountsAllocations = true;
extern "C" void* __libc_malloc(size_t size);
extern "C" void* malloc(size_t size) {
    if (g_count_allocations.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
    return __libc_malloc(size);
}
#else
constexpr bool kCountsAllocations = false;
#endif

using namespace zelk;
using namespace zelk::diag;

namespace {

std::atomic<uint64_t> g_now{1000000};
uint64_t fake_now() {
    return g_now.load();
}
constexpr uint64_t kMs = 1000; // the test clock counts microseconds

// Presents one frame ms after the previous one, as the render thread's frame end does.
void present_after(double ms) {
    g_now += static_cast<uint64_t>(ms * kMs);
    record_frame_end();
}

// Waits for a text in the log (the thread writes at its own pace), at most 20 s.
bool wait_for(qorn_test::LogCapture& log, const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
        if (log.text().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class Hitch : public ::testing::Test {
  protected:
    void SetUp() override { set_frame_clock(fake_now, 1000000); }
    void TearDown() override {
        stop_hitch_log();
        set_frame_clock(nullptr, 0);
    }
};

} // namespace

TEST_F(Hitch, SummaryLinesAndTheQuietIntervalsAfterTheGameStops) {
    set_setting("diag", "hitch_summary_s", "0.2");
    set_setting("diag", "hitch_ms", "0");
    qorn_test::LogCapture log;
    start_hitch_log();
    EXPECT_NE(log.text().find("hitch log: frame summary every 0 s, frames over 0 ms logged"),
              std::string::npos);
    record_frame_end();
    for (int i = 0; i < 9; ++i)
        present_after(16);
    present_after(50);
    ASSERT_TRUE(wait_for(log, "frames in ")) << log.text();
    EXPECT_NE(log.text().find("11 frames in 0.2 s: mean 51.5 fps, 1% low 20.0 fps, worst 50.0 ms, 1 over 2x "
                              "the median (16.0 ms)"),
              std::string::npos)
        << log.text();
    EXPECT_TRUE(wait_for(log, "no frame presented in the last 0.2 s")) << log.text();
    EXPECT_EQ(log.text().find("slow frame"), std::string::npos) << "hitch_ms 0: no spike records";
}

TEST_F(Hitch, TwoSlowFramesInOneSecondGiveOneReportForTheWorse) {
    set_setting("diag", "hitch_summary_s", "0");
    set_setting("diag", "hitch_ms", "50");
    qorn_test::LogCapture log;
    record_frame_end();
    present_after(16);
    start_hitch_log();
    present_after(16); // the first frame end after arming takes the counters' baselines
    present_after(80);
    present_after(16);
    present_after(120);
    ASSERT_TRUE(wait_for(log, "more slow frames in the last second)")) << log.text();
    const std::string text = log.text();
    EXPECT_NE(text.find("(+1 more slow frames in the last second)"), std::string::npos) << text;
    EXPECT_NE(text.find("120.0"), std::string::npos) << "the report is the 120 ms frame's: " << text;
    EXPECT_EQ(text.find(" fps, 1% low "), std::string::npos) << "hitch_summary_s 0: no summaries";
}

TEST_F(Hitch, FrameTimeReportForms) {
    EXPECT_EQ(describe_frame_times(30), "frame times: no frame was presented yet\n");
    record_frame_end();
    g_now += 2500 * kMs;
    EXPECT_EQ(
        describe_frame_times(0),
        "frame times, last 30 s: 1 frame(s); the last frame was presented 2.5 s ago (1 frames in all)\n");
    for (int i = 0; i < 59; ++i)
        present_after(16);
    present_after(100);
    g_now += 500 * kMs;
    const std::string text = describe_frame_times(3);
    EXPECT_EQ(
        text.rfind("frame times, last 3 s (61 frames in all; the last one was presented 0.5 s ago):\n", 0),
        0u)
        << text;
    EXPECT_NE(text.find("\n  fps per second (oldest first): "), std::string::npos) << text;
    EXPECT_NE(text.find("\n  slowest frames (ms@seconds before the end): 100.0@-0.5 16.0@-1.5"),
              std::string::npos)
        << text;
    // The whole text: 58 intervals of 16 ms and one of 100 ms in the 3 s window (the first
    // stamp is 4 s old); ties among the slowest keep the older frame first.
    EXPECT_EQ(text,
              "frame times, last 3 s (61 frames in all; the last one was presented 0.5 s ago):\n"
              "  59 frames: mean 57.4 fps, 1% low 10.0 fps, worst 100.0 ms, 1 over 2x the median (16.0 ms)\n"
              "  fps per second (oldest first): 0 33 26\n"
              "  worst frame ms per second (oldest first): 0 16 100\n"
              "  slowest frames (ms@seconds before the end): 100.0@-0.5 16.0@-1.5 16.0@-1.5 16.0@-1.5 "
              "16.0@-1.5 16.0@-1.4\n");
    // The crash handler's form writes the same text into a fixed buffer and allocates nothing.
    static double scratch[kFrameTimesScratch];
    char buffer[2048];
    ReportText fixed(buffer, sizeof buffer);
    g_allocations = 0;
    g_count_allocations = true;
    write_frame_times(fixed, 3, scratch, kFrameTimesScratch);
    g_count_allocations = false;
    if (kCountsAllocations) {
        EXPECT_EQ(g_allocations.load(), 0);
    }
    EXPECT_EQ(std::string(fixed.data(), fixed.size()), text);
}

// The fixed-point numbers of the fixed-buffer form against the C library's printf, ties and
// carries included.
TEST(ReportNumbers, FixedPointEqualsPrintf) {
    const double values[] = {0.0,    0.04,      0.05,          0.15,     0.25,   0.35,     0.45,   2.5,
                             3.5,    16.25,     16.35,         57.39299, 99.95,  999.95,   0.0005, 1.0005,
                             0.9999, 1e6 + 0.5, 123456789.125, -0.25,    -16.75, 1.0 / 3.0};
    for (double v : values)
        for (int digits = 0; digits <= 3; ++digits) {
            char mine_buffer[64], theirs[64];
            ReportText mine(mine_buffer, sizeof mine_buffer);
            mine.fixed(v, digits);
            std::snprintf(theirs, sizeof theirs, "%.*f", digits, v);
            EXPECT_STREQ(mine.data(), theirs) << v << " with " << digits << " digits";
        }
}

TEST_F(Hitch, ScenesMeasureTheirFramesAndAnEndWithoutBeginMeasuresNothing) {
    static std::string ended;
    static double ended_frames = 0;
    set_scene_hooks(nullptr, [](const char* name, double frames) {
        ended = name;
        ended_frames = frames;
    });
    qorn_test::LogCapture log;
    scene_mark("bridge", false);
    EXPECT_NE(log.text().find("scene 'bridge' ends without a begin: nothing measured"), std::string::npos);
    record_frame_end();
    scene_mark("bridge", true);
    EXPECT_NE(log.text().find("scene 'bridge' begins at frame 1"), std::string::npos) << log.text();
    scene_mark("bridge", false);
    EXPECT_NE(log.text().find("scene 'bridge': 0 frames in 0.0 s"), std::string::npos) << log.text();
    EXPECT_EQ(ended_frames, 1.0) << "a scene without intervals divides by 1";
    scene_mark("field", true);
    for (int i = 0; i < 3; ++i)
        present_after(20);
    present_after(60);
    scene_mark("field", false);
    EXPECT_NE(
        log.text().find(
            "scene 'field': 4 frames in 0.1 s: mean 33.3 fps, 1% low 16.7 fps, worst 60.0 ms, 1 over 25 ms, "
            "1 over 50 ms, 1 over 2x the median (20.00 ms)"),
        std::string::npos)
        << log.text();
    EXPECT_EQ(ended, "field");
    EXPECT_EQ(ended_frames, 4.0);
    set_scene_hooks(nullptr, nullptr);
}
