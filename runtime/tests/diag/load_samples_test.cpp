// The frame-end recorder's statistics and spike capture, the load line and the boot timeline,
// on an injected clock.
#include "diag/frame_time.h"
#include "diag/load_samples.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zelk::diag;

namespace {

uint64_t g_now = 0;
uint64_t fake_now() {
    return g_now;
}
int64_t g_uploads = 0;
int64_t uploads() {
    return g_uploads;
}

// Microsecond ticks.
struct Clock : ::testing::Test {
    void SetUp() override { set_frame_clock(fake_now, 1000000); }
    void TearDown() override { set_frame_clock(nullptr, 0); }
};

} // namespace

TEST_F(Clock, FrameIntervalsFillBucketsOverflowAndSpikes) {
    add_hitch_counter("texture_uploads", uploads);
    g_now = 1000000;
    record_frame_end(); // the first present: no interval
    EXPECT_EQ(frame_time_stats().sum_us, 0u);
    arm_spike_capture(100000, 0); // frames over 100 ms
    g_now += 250000;
    record_frame_end();
    EXPECT_EQ(frame_time_stats().buckets[1000], 1u) << "250 ms is bucket 1000";
    g_now += 999999;
    record_frame_end();
    EXPECT_EQ(frame_time_stats().buckets[3999], 1u);
    g_uploads = 5;
    add_frame_time(kPhaseUploads, 40000);
    g_now += 1000000;
    record_frame_end();
    EXPECT_EQ(frame_time_stats().overflow_count, 1u) << "1000 ms overflows";
    EXPECT_EQ(frame_time_stats().overflow_sum_us, 1000000u);
    EXPECT_EQ(frame_time_stats().max_us, 1000000u);
    EXPECT_EQ(frame_time_stats().sum_us, 250000u + 999999u + 1000000u);

    SpikeRecord r[8];
    size_t n = take_spike_records(r, 8);
    ASSERT_EQ(n, 2u) << "the 250 ms frame came before the recorder had previous values";
    EXPECT_EQ(r[1].frame, 4u);
    EXPECT_DOUBLE_EQ(r[1].frame_ms, 1000.0);
    EXPECT_EQ(r[1].values[0], 5);
    EXPECT_EQ(r[1].values[64 + kPhaseUploads], 40000);
    EXPECT_NE(write_spike_report(r[1], 0).find("; during it: texture_uploads +5"), std::string::npos);
    arm_spike_capture(0, 0);
}

// The presenting thread's processor ms in a spike record: cycles over the time-stamp rate
// measured since the capture was armed, unknown until 100 ms passed or while cycles are unknown.
uint64_t g_cycles_now = 0;
uint64_t cycles_now() {
    return g_cycles_now;
}

TEST_F(Clock, SpikeCpuMillisecondsFromThePairedReadings) {
    set_presenting_thread_cycles(cycles_now);
    g_now = 10000000;
    g_cycles_now = 0;
    record_frame_end();
    arm_spike_capture(10000, g_now); // frames over 10 ms
    struct Step {
        uint64_t ticks, cycles;
        double cpu_ms;
    };
    // Microsecond ticks and time stamps: the rate is 1000 units per ms.
    const Step steps[] = {
        {50000, 0, -1},         // no previous frame since arming: no record
        {30000, 5000000, -1},   // the previous frame's cycles were unknown
        {30000, 5020000, 20.0}, // 110 ms since the pair
        {30000, 5010000, -1},   // the count went down
    };
    for (const Step& st : steps) {
        g_now += st.ticks;
        g_cycles_now = st.cycles;
        record_frame_end();
    }
    SpikeRecord r[8];
    ASSERT_EQ(take_spike_records(r, 8), 3u);
    for (size_t i = 0; i < 3; ++i) {
        double ms;
        memcpy(&ms, &r[i].values[kSpikeCpuMs], sizeof ms);
        EXPECT_DOUBLE_EQ(ms, steps[i + 1].cpu_ms) << i;
    }
    arm_spike_capture(0, 0);
    set_presenting_thread_cycles(nullptr);
}

TEST_F(Clock, LoadLineFromTwoSamples) {
    CounterSample b, e;
    g_now = 5000000;
    sample_counters(&b);
    g_now += 1500000;
    add_frame_time(kPhaseReplay, 300000);
    add_frame_time(kPhaseSystemCalls, 200000);
    sample_counters(&e);
    std::string one = describe_load(1, 1, b, e);
    EXPECT_EQ(
        one.rfind(
            "load 1: 1.50 s in 1 loading screen; game presenting thread: on the CPU (unknown), in system "
            "calls 0.20 s (IPC and file reads 0.00, waits 0.00; the CPU part of system calls is in both); "
            "GPU sync waits (summed over the game's threads) 0.00 s, present back pressure 0.00 s; "
            "render thread: replay 0.30 s (uploads",
            0),
        0u)
        << one;
    EXPECT_EQ(describe_load(2, 2, b, e).find("in 2 loading screens;"), 15u);
}

TEST(BootTimeline, StepsOnceInOrderAndTheLongest) {
    qorn_test::LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC, "boot");
    mark_boot_step("vulkan instance");
    mark_boot_step("vulkan device");
    mark_boot_step("vulkan instance"); // keeps its first time
    mark_boot_step(nullptr);
    log_boot_timeline();
    log_boot_timeline();
    mark_boot_step("late");
    std::vector<std::string> lines = log.lines("boot");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("timeline, seconds since start (+ the step before): vulkan instance "),
              std::string::npos);
    EXPECT_NE(lines[0].find(", vulkan device "), std::string::npos);
    EXPECT_NE(lines[0].find(", first frame "), std::string::npos);
    EXPECT_NE(lines[0].find("; longest step: up to "), std::string::npos);
    EXPECT_EQ(lines[0].find("late"), std::string::npos);
    std::string items = lines[0].substr(0, lines[0].find("; longest step"));
    EXPECT_EQ(items.find("vulkan instance"), items.rfind("vulkan instance"))
        << "one entry for a step marked twice";
}
