// Frame-time accounting on an injected clock: accumulators, the counter table's limit and the
// frame-spike report lines.
#include "diag/frame_time.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

using namespace zelk::diag;

namespace {

// The fixture does not reset this between tests, so each test must set the time it needs before
// starting a timer.
uint64_t g_now = 0;
uint64_t fake_now() {
    return g_now;
}

// 1,000,000 ticks per second: one tick is a microsecond.
struct ClockFixture : ::testing::Test {
    void SetUp() override { set_frame_clock(fake_now, 1000000); }
    void TearDown() override { set_frame_clock(nullptr, 0); }
};

// Nothing here changes it, so the +7 in the busy report comes from the record and not from calling
// the counter.
int64_t g_uploads = 0;
int64_t uploads() {
    return g_uploads;
}
int64_t in_flight() {
    return 2;
}
int64_t one() {
    return 1;
}

// Phase times follow the 64 counter slots in the record and are stored as whole thousandths of a
// millisecond: 12.5 becomes 12500.
void ms(SpikeRecord& r, uint32_t kind, double value) {
    r.values[64 + kind] = static_cast<int64_t>(value * 1000);
}

} // namespace

TEST_F(ClockFixture, PhasesAddTicksAndIgnoreKindsAbove22) {
    // The totals outlive a single test, so only the growth since this reading is compared.
    uint64_t before = phase_ticks(kPhaseSubmit);
    g_now = 1000;
    PhaseTimer t = start_phase(kPhaseSubmit);
    g_now = 3500;
    add_phase_time(t);
    {
        ScopedPhase scope(kPhaseSubmit);
        // The scope opened at 3500 and reads the clock again when it closes, which gives the 500
        // ticks expected below.
        g_now = 4000;
    }
    add_frame_time(kPhaseSubmit, 10);
    EXPECT_EQ(phase_ticks(kPhaseSubmit) - before, 2500u + 500u + 10u);
    add_frame_time(23, 99);
    // Had this kind been accepted, a start of 0 would add 4000 ticks to it, the clock's current
    // value.
    add_phase_time(PhaseTimer{23, 0});
    EXPECT_EQ(phase_ticks(23), 0u);
    EXPECT_EQ(phase_ms(23), 0.0);
    EXPECT_DOUBLE_EQ(ticks_to_ms(1500), 1.5);
}

TEST_F(ClockFixture, SpikeReportLines) {
    qorn_test::LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC, "hitch");
    // The table must start empty because values[0] and values[1] below rely on registration order.
    ASSERT_EQ(hitch_counter_count(), 0u);
    add_hitch_counter("texture_uploads", uploads);
    add_hitch_level("pipeline_compiles_in_flight", in_flight);
    add_hitch_counter("unused", nullptr); // no slot, no warning
    EXPECT_EQ(hitch_counter_count(), 2u);

    SpikeRecord quiet;
    quiet.frame = 12;
    quiet.frame_ms = 40.04;
    // 3.25 is an exact tie at one decimal and prints as the even 3.2; the 1.25 ms take likewise
    // prints as 1.2.
    quiet.t = 3.25;
    ms(quiet, kPhaseIdle, 10);
    ms(quiet, kPhaseReplay, 20);
    ms(quiet, kPhasePresent, 15); // more than the frame with the others: other is 0
    ms(quiet, kPhaseUploadTake, 1.25);
    ms(quiet, kPhaseUploads, 0.04); // under 0.05 ms: no item, the brackets still follow
    // A negative CPU time drops the "on the CPU" item from the line.
    quiet.values[kSpikeCpuMs] = cpu_ms_bits(-1);
    EXPECT_EQ(
        write_spike_report(quiet, 0),
        "frame 12 took 40.0 ms (t=3.2 s); nothing tracked (compiles, uploads, write faults) changed in it"
        "; render thread ms: idle 10.0, replay 20.0 ( [take 1.2]), present 15.0, other 0.0"
        "; game ms: longest gap between presents 0.0");

    SpikeRecord busy;
    busy.frame = 300;
    busy.frame_ms = 100;
    busy.t = 12;
    // A counter prints its change as +7, while the level in the next slot prints its value as =2.
    busy.values[0] = 7;
    busy.values[1] = 2;
    ms(busy, kPhaseIdle, 5);
    ms(busy, kPhaseReplay, 60);
    ms(busy, kPhaseGpuSlotWait, 2);
    ms(busy, kPhaseUploads, 30);
    ms(busy, kPhaseUploadPrepare, 25);
    ms(busy, kPhasePipelineCreation, 12.5);
    // Only idle, replay and present are subtracted for the remainder: 100 - 5 - 60 - 4 = 31.
    // Uploads, waits and acquire are already inside those.
    ms(busy, kPhasePresent, 4);
    ms(busy, kPhaseAcquire, 3);
    busy.values[kSpikeGap] = 99000;
    ms(busy, kPhaseGpuSyncWaits, 8);
    ms(busy, kPhaseSystemCalls, 9);
    ms(busy, kPhaseIpc, 6);
    busy.values[kSpikeCpuMs] = cpu_ms_bits(33.3);
    busy.values[kSpikePageFaults] = 41;
    ms(busy, kPhaseWriteFaultHandler, 1);
    EXPECT_EQ(
        write_spike_report(busy, 3),
        "frame 300 took 100.0 ms (t=12.0 s); during it: texture_uploads +7, pipeline_compiles_in_flight =2"
        "; render thread ms: idle 5.0, replay 60.0 (gpu slot wait 2.0, uploads 30.0 [prepare 25.0], "
        "pipeline creation 12.5), present 4.0 (acquire 3.0), other 31.0"
        "; game ms: longest gap between presents 99.0, GPU sync waits (all threads) 8.0, presenting thread "
        "in "
        "system calls 9.0 (IPC 6.0), presenting thread on the CPU 33.3, page faults +41"
        "; any thread ms: write-fault handler 1.0 (+3 more slow frames in the last second)");

    // The table holds 64: the 65th warns once with its name, the 66th says nothing.
    while (hitch_counter_count() < kHitchCounterMax)
        add_hitch_counter("filler", one);
    // Two real entries and 62 fillers have used up the table by now.
    add_hitch_counter("sixty_fifth", one);
    add_hitch_counter("sixty_sixth", one);
    EXPECT_EQ(hitch_counter_count(), kHitchCounterMax);
    EXPECT_EQ(log.count("hitch line: more than 64 counters, 'sixty_fifth' and any later ones are left out"),
              1u);
    EXPECT_EQ(log.count("sixty_sixth"), 0u);
}

TEST(PresentRing, StampsAreReadBackBelowTheCount) {
    // Other tests in the same process may have presented frames, so indices are taken relative to
    // this count.
    uint64_t base = present_count();
    for (uint64_t i = 0; i < 70000; ++i)
        record_present(1000 + i);
    EXPECT_EQ(present_count(), base + 70000);
    EXPECT_EQ(present_stamp(base + 69999), 1000u + 69999u);
    // This is the oldest of the newest 65536 stamps: index base + 4464, stamp 5464. The 70000
    // writes exceed that span, so earlier entries may be overwritten.
    EXPECT_EQ(present_stamp(base + 69999 - 65535), 1000u + 69999u - 65535u);
}
