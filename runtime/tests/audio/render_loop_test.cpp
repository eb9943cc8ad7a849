// The renderer's frame machinery on its own: pacing with an injected clock, the processor's
// and the loop's timing lines, DSP overruns, voice dropping, performance frames, the mix
// graph, sink offsets, effect parameters, and the fatal reports (in child processes).
#include "../support/log_capture.h"

#include "services/audren/Dsp/audio_processor.h"
#include "services/audren/Server/render_loop.h"
#include "services/audren/Server/render_system.h"
#include "services/audren/Utils/span_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace au = zelk::audren;
using qorn_test::LogCapture;

namespace {

// The clock, the pacer and the report calls below count in nanoseconds, so one millisecond is this
// many.
constexpr uint64_t kMs = 1000000;

// A clock that moves only when slept on (or stalled by the test).
struct FakeClock : au::RenderClock {
    uint64_t t = 1000 * kMs;
    // Each request is kept separately, so a test can check both how many waits there were and how
    // long each one was.
    std::vector<uint32_t> sleeps;
    uint64_t now() override { return t; }
    // Time advances by exactly what was asked for, which makes the expected waits exact numbers
    // whatever the machine's load.
    void sleep_ms(uint32_t ms) override {
        sleeps.push_back(ms);
        t += uint64_t(ms) * kMs;
    }
};

// The revision number is added to the top byte: 11 turns 0x30 into 0x3B, giving 0x3B564552.
au::RendererParameters small_params(uint32_t rev, uint32_t voices = 2, uint32_t perf_frames = 0) {
    au::RendererParameters p;
    p.sample_rate = 48000;
    p.sample_count = 240;
    p.mix_buffer_count = 2;
    p.voice_count = voices;
    p.sink_count = 1;
    p.performance_frame_count = perf_frames;
    p.revision = 0x30564552u + (rev << 24);
    return p;
}

// The work buffer gets exactly the size computed for these parameters. EXPECT is used because
// gtest's ASSERT macros need a function returning void; a failed initialize is therefore reported,
// but the system is still returned.
std::unique_ptr<au::AudioRenderSystem> make_system(const au::RendererParameters& p) {
    auto s = std::make_unique<au::AudioRenderSystem>(nullptr, nullptr);
    const uint64_t size = au::work_buffer_size(p);
    EXPECT_EQ(s->initialize(p, std::vector<uint8_t>(size_t(size)), 0, size, 0, 0), 0u);
    return s;
}

// A command that does nothing when processed. The voice dropping test looks only at its type,
// node, estimate and enabled flag, and never runs the list.
struct TestCommand final : au::ICommand {
    TestCommand(uint8_t t, int32_t n, int32_t e) : type_(t) {
        node = n;
        estimate = e;
    }
    uint8_t type() const override { return type_; }
    void process(au::CommandList&) override {}
    uint8_t type_;
};

// The voice index sits above the low 16 bits: voice 0 is 0x10000000 and voice 2 is 0x10020000.
int32_t voice_node(uint32_t index) {
    return static_cast<int32_t>(0x10000000u | (index << 16));
}

} // namespace

TEST(FramePacer, WaitsInMillisecondStepsWhileTheDeviceHoldsMoreThan40ms) {
    FakeClock clock;
    au::FramePacer pacer(clock);
    // The device drains 1 ms per 1 ms slept; from 50 ms it takes ten steps to reach 40 ms.
    const uint64_t start = clock.t;
    // The held time is worked out from the fake clock itself, so it shrinks only as the pacer
    // sleeps. Both terms are signed, so a drained device would read as negative instead of
    // wrapping to a huge amount.
    pacer.pace([&] { return int64_t(50 * kMs) - int64_t(clock.t - start); });
    EXPECT_EQ(clock.sleeps, std::vector<uint32_t>(10, 1u));
    // A device that never drains: one wait ends after 40 ms.
    clock.sleeps.clear();
    pacer.pace([] { return int64_t(500 * kMs); });
    EXPECT_EQ(clock.sleeps.size(), 40u);
    for (uint32_t s : clock.sleeps)
        EXPECT_EQ(s, 1u);
}

TEST(FramePacer, WithoutDevicesAStallCatchesUpTwoFramesOnly) {
    FakeClock clock;
    au::FramePacer pacer(clock);
    std::vector<uint64_t> sleep_ms;
    // Runs one pace call and returns the milliseconds it slept in total, so these checks do not
    // depend on how the wait is split into steps.
    auto frame = [&] {
        clock.sleeps.clear();
        pacer.pace(nullptr);
        uint64_t total = 0;
        for (uint32_t s : clock.sleeps)
            total += s;
        return total;
    };
    // The first four frames only bring the pacer to its steady state; their waits are not checked.
    for (int i = 0; i < 4; ++i)
        frame();
    EXPECT_EQ(frame(), 5u) << "steady: one frame per 5 ms";
    // The stall is worth twenty frames of 5 ms. Two frames run without waiting, then the third
    // waits its full 5 ms again, so the remaining debt has been forgotten rather than carried on.
    clock.t += 100 * kMs;
    EXPECT_EQ(frame(), 0u);
    EXPECT_EQ(frame(), 0u);
    EXPECT_EQ(frame(), 5u) << "not twenty catch-up frames";
    EXPECT_EQ(frame(), 5u);
}

TEST(AudioProcessorReport, DebugLineOver5760usWarningOver15msForty) {
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    au::DspFrameReport report;
    // 6000000 ns is 240000 ns over the 5760000 ns limit, which is the excess the line names. It is
    // still under 15 ms, so no slow frame warning comes with it.
    report.frame(6000000);
    EXPECT_EQ(log.count("DSP too slow (exceeded by 240000ns)"), 1u);
    EXPECT_EQ(log.count("slow DSP frame"), 0u);
    report.frame(16000000);
    EXPECT_EQ(log.count("slow DSP frame: 16.0 ms"), 1u);
    for (int i = 0; i < 45; ++i)
        report.frame(16000000);
    // There have been 46 frames of 16 ms by now, one before the loop and 45 in it; the warnings
    // stop at 40 while the debug lines go on.
    EXPECT_EQ(log.count("slow DSP frame: 16.0 ms"), 40u) << "the 41st slow frame logs no warning";
    // Exactly 5760000 ns is not over the limit. The count stays at 47: one frame of 6 ms and 46 of
    // 16 ms.
    report.frame(5760000);
    EXPECT_EQ(log.count("DSP too slow"), 47u);
}

TEST(RenderLoopReport, SlowFrameLinesStopAtForty) {
    LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    au::SlowFrameReport report;
    report.frame(16 * kMs, 1 * kMs);
    EXPECT_EQ(log.count("slow frame: generating the commands took 16.0 ms, rendering and waiting 1.0 ms"),
              1u);
    // This frame takes 60 ms in all and logs nothing, though the 17 ms frame before it did:
    // generating the commands is held to a limit of its own. The loop's frames, at 62 ms in all,
    // are logged again.
    report.frame(1 * kMs, 59 * kMs);
    EXPECT_EQ(log.count("slow frame"), 1u);
    for (int i = 0; i < 45; ++i)
        report.frame(1 * kMs, 61 * kMs);
    EXPECT_EQ(log.count("slow frame"), 40u);
}

TEST(RenderSystemFrame, AnOverrunSkipsTheFrameAndIsReportedOnce) {
    auto s = make_system(small_params(11, 2, 3));
    au::AudioProcessor processor;
    // The processor has not taken the previous list yet.
    {
        // The slot is shared with the processor, so it is read and filled only under its mutex. An
        // empty list is enough here, since a taken slot is what makes the next frame an overrun.
        std::lock_guard<std::mutex> lock(processor.slot_mutex());
        processor.slot(0) = std::make_unique<au::SubmittedList>();
    }
    EXPECT_FALSE(au::render_system_frame(*s, processor));
    EXPECT_EQ(s->rendered_frames, 0u);
    // Stands in for the processor taking the list; nothing in this test starts the processor, so
    // the slot must be emptied by hand before each further frame. The last frame's list is left in
    // place to be inspected.
    processor.discard_slot(0);
    EXPECT_TRUE(au::render_system_frame(*s, processor)); // taps the overrun frame
    processor.discard_slot(0);
    EXPECT_TRUE(au::render_system_frame(*s, processor));
    EXPECT_EQ(s->rendered_frames, 2u);
    {
        std::lock_guard<std::mutex> lock(processor.slot_mutex());
        ASSERT_TRUE(processor.slot(0));
        const auto& commands = processor.slot(0)->list->commands;
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands[0]->type(), au::kCmdClearMixBuffer); // every list starts by clearing
        EXPECT_EQ(processor.slot(0)->time_limit, 2304000);
    }
    // Two frames tapped: the first carries the overrun flag, the second not.
    std::vector<uint8_t> out(0x4000);
    // The copy must have written something before the offsets below are read from it.
    ASSERT_GT(s->performance->copy_histories(out.data(), out.size()), 0u);
    // The word at byte 12 of a frame is the distance to the next one. The first frame starts at 0,
    // so the second frame's overrun flag is at next + 36.
    const uint32_t next = au::load<uint32_t>(out.data() + 12);
    EXPECT_EQ(out[36], 1);
    EXPECT_EQ(out[next + 36], 0);
}

TEST(VoiceDropping, DropsFromTheFrontAndStopsAtPriorityZero) {
    LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    auto s = make_system(small_params(11, 4));
    s->voices[0].priority = 5;
    s->voices[1].priority = 5;
    s->voices[2].priority = 0;
    s->voices[3].priority = 5;
    // Room for eight mix buffers of 240 samples, matching the counts given to the list.
    std::vector<float> storage(8 * 240);
    au::CommandList list(240, 48000, storage, 8);
    list.append(std::make_unique<TestCommand>(au::kCmdClearMixBuffer, au::kFixedNodeId, 10));
    for (uint32_t v = 0; v < 4; ++v) {
        // Each voice adds three commands after the clearing one, so voice v holds indices 1 + 3v
        // to 3 + 3v: index 2 is voice 0's depop command and index 7 is the first command of voice
        // 2.
        list.append(std::make_unique<TestCommand>(2, voice_node(v), 600000));
        list.append(std::make_unique<TestCommand>(au::kCmdDepopPrepare, voice_node(v), 1000));
        list.append(std::make_unique<TestCommand>(7, voice_node(v), 100000));
    }
    list.commands[2]->enabled = 0; // the depop command comes back on for a dropped voice
    // The clearing command's 10 plus 701000 for each voice (600000 + 1000 + 100000), 2804010 in
    // all.
    const uint32_t voices = 10 + 4 * 701000;
    // A limit that fits one voice only: voices 0 and 1 go, voice 2 (priority 0) ends it.
    EXPECT_EQ(au::drop_voices(list, *s, voices, voices + 5000, 800000), 2u);
    // After two drops the estimate is still about 1.4 million against a limit of 800000, so it is
    // the priority of voice 2 that ends the dropping. Voice 3 is kept although its own priority is
    // 5, because the walk never gets past voice 2.
    EXPECT_EQ(s->voices[0].dropped, 1);
    EXPECT_EQ(s->voices[1].dropped, 1);
    EXPECT_EQ(s->voices[2].dropped, 0);
    EXPECT_EQ(s->voices[3].dropped, 0);
    EXPECT_EQ(list.commands[1]->enabled, 0);
    EXPECT_EQ(list.commands[2]->enabled, 1);
    EXPECT_EQ(list.commands[3]->enabled, 0);
    EXPECT_EQ(list.commands[7]->enabled, 1);
    EXPECT_EQ(s->dropped_voices.load(), 2u);
    // 268435456 is voice_node(0) in decimal. The line appears once for the voice, not once for
    // each of its commands.
    EXPECT_EQ(log.count("Dropping voice 268435456"), 1u);
    EXPECT_EQ(au::processing_time_limit(4, 100), 2160000);
    EXPECT_EQ(au::processing_time_limit(3, 50), 1008000);
}

TEST(PerformanceFrames, RingOfOneDeliversNothingRingOfThreeTwoFrames) {
    const uint32_t capacity = 4;
    const uint32_t frame = au::performance_frame_size(2, capacity);
    for (uint32_t frames : {1u, 3u}) {
        std::vector<uint8_t> area(frame * (frames + 1) + 12);
        auto pm = au::make_performance_manager(2, area.data(), area.size(), capacity);
        // Filled with a non-zero byte, so that a zero at the start shows the end marker was really
        // written.
        std::vector<uint8_t> out(0x8000, 0xEE);
        for (uint32_t tap = 0; tap < 2; ++tap) {
            au::PerformanceEntryAddresses a;
            // The test plays the part of the performance commands here: it takes an entry, fills
            // in its times and raises the frame's count before the frame is tapped.
            ASSERT_TRUE(pm->next_entry(a, 1, 0x10000000 + tap));
            // The offsets are in bytes while the frame is addressed in 32-bit words, hence the
            // division by 4. The start times 100 and 101 tell the two frames apart when they are
            // read back.
            a.frame[a.start_offset / 4] = 100 + tap;
            a.frame[a.processing_offset / 4] = 7;
            a.frame[a.count_offset / 4] += 1;
            pm->tap_frame(0, tap, 0);
        }
        const uint32_t written = pm->copy_histories(out.data(), out.size());
        if (frames == 1) {
            EXPECT_EQ(written, 0u);
            EXPECT_EQ(out[0], 0) << "only the end marker";
            continue;
        }
        const uint32_t second = au::load<uint32_t>(out.data() + 12);
        EXPECT_EQ(au::load<uint32_t>(out.data()), 0x46524550u); // "PERF"
        EXPECT_EQ(au::load<uint32_t>(out.data() + 4), 1u);
        // The first entry follows the 48-byte frame header and has its start time 4 bytes in.
        EXPECT_EQ(au::load<uint32_t>(out.data() + 48 + 4), 100u);
        EXPECT_EQ(au::load<uint32_t>(out.data() + second + 48 + 4), 101u);
        // Each frame takes its 48-byte header and the 24 bytes of its one used entry, 144 bytes
        // for both, whatever the capacity of four.
        EXPECT_EQ(written, 2u * (48 + 24));
        // Three taps between two updates: the ring reads as empty.
        for (int tap = 0; tap < 3; ++tap)
            pm->tap_frame(0, 0, 0);
        // Three steps round a ring of three end where reading stopped, which looks the same as no
        // new frame. A ring of one is in that state after every tap.
        EXPECT_EQ(pm->copy_histories(out.data(), out.size()), 0u);
    }
}

TEST(PerformanceFrames, TheHundredAndFirstDetailIsRefused) {
    const uint32_t frame = au::performance_frame_size(1, 2);
    std::vector<uint8_t> area(frame * 3 + 12);
    auto pm = au::make_performance_manager(1, area.data(), area.size(), 2);
    au::PerformanceEntryAddresses a;
    // No frame is tapped in between, so all hundred details count against the same frame.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(pm->next_detail(a, 4, 1, 7)) << i;
    EXPECT_FALSE(pm->next_detail(a, 4, 1, 7));
    // A refusal also clears the addresses left by the hundredth detail, so a caller cannot go on
    // writing through them.
    EXPECT_EQ(a.frame, nullptr);
}

TEST(PerformanceCommand, EndWritesTheDurationAndCountsTheRecord) {
    std::vector<uint32_t> words(64, 0);
    // The byte offsets 40, 4 and 44 are the start time, the count and the duration, which are
    // words 10, 1 and 11 in the checks below.
    au::PerformanceEntryAddresses a{words.data(), words.size(), 40, 4, 44};
    std::vector<float> storage(240);
    au::CommandList list(240, 48000, storage, 1);
    // Static, so that the clock's lambda can read it without a capture.
    static uint64_t now;
    list.clock = [] { return now; };
    list.start_time = 1000000000;
    now = 1000000000 + 1200000;
    au::PerformanceCommand(a, 1, 0).process(list);
    now = 1000000000 + 3400000;
    au::PerformanceCommand(a, 2, 0).process(list);
    // Times are stored in microseconds from the list's start: 1200000 ns gives 1200. The end
    // command then stores 3400 - 1200 = 2200 as the duration.
    EXPECT_EQ(words[10], 1200u);
    EXPECT_EQ(words[11], 2200u);
    EXPECT_EQ(words[1], 1u);
    EXPECT_EQ(list.GetBufferPointer(0), storage.data());
}

TEST(MixGraph, ChainSortsFeedingMixesFirst) {
    au::MixContext mixes;
    mixes.set_up(3, 0, 11);
    auto& m = mixes.mixes();
    // A (1) -> B (2) -> final mix (0).
    for (int i = 0; i < 3; ++i) {
        m[i].in_use = 1;
        m[i].mix_id = i;
        m[i].buffer_count = 2;
    }
    m[1].destination_mix_id = 2;
    m[2].destination_mix_id = 0;
    ASSERT_TRUE(mixes.sort(false));
    // The distance grows with each step away from the final mix's direct feeder: mix 2 has 0, and
    // mix 1, which feeds it, has 1. The final mix itself keeps the no-distance value.
    EXPECT_EQ(m[1].distance, 1);
    EXPECT_EQ(m[2].distance, 0);
    EXPECT_EQ(m[0].distance, au::kNoDistance);
    // The larger distance comes first after the final mix, so mix 1 is rendered before mix 2 needs
    // its output.
    EXPECT_EQ(mixes.sorted(), (std::vector<int32_t>{0, 1, 2}));
    // Buffers are handed out in sorted order, two to a mix: mix 0 starts at 0, mix 1 at 2 and mix
    // 2 at 4.
    EXPECT_EQ(m[2].buffer_offset, 4u);
}

TEST(CircularBufferSink, OffsetsAdvanceAndWrap) {
    au::CircularBufferSink sink;
    sink.in_use = 1;
    sink.size = 4096;
    sink.input_count = 2;
    sink.sample_count = 240;
    std::vector<uint32_t> offsets;
    for (int i = 0; i < 5; ++i) {
        sink.frame_update();
        offsets.push_back(sink.current_offset);
    }
    // A frame is 240 samples x 2 inputs x 2 bytes = 960 bytes. The fifth step reaches 4800 and
    // wraps at 4096 to 704.
    EXPECT_EQ(offsets, (std::vector<uint32_t>{960, 1920, 2880, 3840, 704}));
    // The written position trails the current offset: after the fifth update it is the third
    // offset, two updates back.
    EXPECT_EQ(sink.last_written, 2880u);
}

TEST(Effects, VersionOneBiquadCoefficientsAreQ14) {
    auto e = au::make_effect(au::kEffectBiquad, 1);
    uint8_t record[192] = {};
    record[0] = au::kEffectBiquad;
    record[2] = 1;
    const int16_t coefficients[5] = {16384, -8192, 0, 0, 0};
    // The effect's parameters start at byte 32 of the record, and the 16-bit coefficients lie 12
    // bytes into them.
    std::memcpy(record + 32 + 12, coefficients, sizeof coefficients);
    au::ErrorInfo error;
    std::vector<au::MemoryPool> pools;
    e->update_v1(error, record, au::PoolMapper(pools, false));
    // The stored parameters hold floats, each coefficient divided by 16384: 16384 becomes 1.0 and
    // -8192 becomes -0.5.
    EXPECT_EQ(au::load<float>(e->parameter.data() + 16), 1.0f);
    EXPECT_EQ(au::load<float>(e->parameter.data() + 20), -0.5f);
    EXPECT_EQ(au::performance_detail_type(*au::make_effect(au::kEffectCompressor, 1)), 13);
    EXPECT_EQ(au::performance_detail_type(*au::make_effect(au::kEffectBufferMix, 1)), 5);
}

TEST(Effects, AuxiliaryMapSizeDoesNotWrapIn32Bits) {
    auto e = au::make_effect(au::kEffectAuxiliary, 1);
    std::vector<au::MemoryPool> pools(1);
    pools[0] = {0x100000, 0x100000, 0x1000, 0};
    uint8_t record[192] = {};
    record[0] = au::kEffectAuxiliary;
    record[1] = 1;
    const uint32_t count_max = 0x40000000; // x 4 + 128 wraps to 128 in 32 bits
    std::memcpy(record + 32 + 56, &count_max, 4);
    // Both buffers start inside the pool, which ends at 0x101000. With the size wrapped to 128
    // bytes both would fit and be mapped, so only a 64-bit size makes the mapping fail here.
    const uint64_t send = 0x100000, ret = 0x100800;
    std::memcpy(record + 32 + 64, &send, 8);
    std::memcpy(record + 32 + 80, &ret, 8);
    au::ErrorInfo error;
    e->update(error, record, au::PoolMapper(pools, false));
    EXPECT_EQ(e->mapping_pending, 1) << "a 4 GiB buffer does not fit a 4 KiB pool";
    EXPECT_EQ(error.code, 0x5499u);
}

TEST(AudrenFatalDeathTest, ReportsTheMessageAndEnds) {
    // Each statement runs in a child process, as it ends the process it runs in. The expected text
    // is a regular expression matched against the child's error output, so the bracket is escaped.
    EXPECT_DEATH(
        {
            std::vector<float> storage(240);
            au::CommandList list(240, 48000, storage, 1);
            list.GetBufferPointer(-1);
        },
        "audren fatal: CommandList::GetBufferPointer: index out of range \\(");
    // Eight bytes are asked of a four-byte input; the reader must end the process rather than read
    // past it.
    EXPECT_DEATH(
        {
            uint8_t bytes[4] = {};
            au::SequenceReader reader(bytes, sizeof bytes);
            reader.read(8);
        },
        "audren fatal: SequenceReader: not enough data for the requested value");
    EXPECT_DEATH(au::make_effect(au::kEffectBiquad, 1)->work_buffer_address(0),
                 "audren fatal: GetWorkBuffer is not implemented for this effect");
}
