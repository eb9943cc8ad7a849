// The renderer's output device: channel conversion and volume by table, the open and reopen of
// the one host sink through the shared record, and the latency it reports.
#include "audio_test_sinks.h"

#include "audio/sink_binding.h"
#include "services/audren/host_audio_device.h"
#include "support/log_capture.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace audio = zelk::audio;
using zelk::audren::HostAudioDevice;

TEST(HostAudioDevice, ConvertsChannelsAndScalesByTable) {
    struct Case {
        const char* what;
        std::vector<int16_t> in;
        uint32_t in_channels, device_channels;
        float volume;
        std::vector<int16_t> out;
    } cases[] = {
        {"2 to 6", {1, 2, 3, 4}, 2, 6, 1.0f, {1, 2, 0, 0, 0, 0, 3, 4, 0, 0, 0, 0}},
        {"6 to 2", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 6, 2, 1.0f, {1, 2, 7, 8}},
        {"volume 2.0 saturates", {20000, -20000}, 2, 2, 2.0f, {32767, -32768}},
        {"volume 0.5 truncates toward zero", {-3, 3}, 2, 2, 0.5f, {-1, 1}},
        {"NaN volume gives silence", {5, 5}, 2, 2, NAN, {0, 0}},
        {"5 samples on 2 channels: 2 frames", {1, 2, 3, 4, 5}, 2, 2, 1.0f, {1, 2, 3, 4}},
        {"1 sample on 2 channels: nothing", {1}, 2, 2, 1.0f, {}},
        {"0 input channels: nothing", {1, 2}, 0, 2, 1.0f, {}},
    };
    for (const Case& c : cases) {
        std::vector<int16_t> out(c.in.size() / std::max(1u, c.in_channels) * c.device_channels + 1, 0x5555);
        const size_t frames =
            zelk::audren::convert_device_block(c.in, c.in_channels, c.device_channels, c.volume, out.data());
        out.resize(frames * c.device_channels);
        EXPECT_EQ(out, c.out) << c.what;
    }
}

TEST(HostAudioDevice, OpensOnFirstWriteReopensOnAnotherFormatAndNeverTouchesTheSinkForLessThanAFrame) {
    auto rec = std::make_shared<audiotest::RecordingSink>();
    ASSERT_TRUE(audio::install_host_audio_sink(rec));
    HostAudioDevice six(48000, 6), two(32000, 2);
    EXPECT_EQ(six.queued_latency_ns(), -1); // nothing open yet
    const int16_t one[1] = {9};
    six.write(one, 2);
    EXPECT_TRUE(rec->opens.empty());
    const std::vector<int16_t> block = {1, 2, 3, 4};
    six.write(block, 2);
    six.write(block, 2);
    two.write(block, 2);
    ASSERT_EQ(rec->opens.size(), 2u);
    EXPECT_EQ(rec->opens[0], (std::pair<uint32_t, uint32_t>{48000, 6}));
    EXPECT_EQ(rec->opens[1], (std::pair<uint32_t, uint32_t>{32000, 2}));
    EXPECT_EQ(rec->closes, 1); // the same sink in another format is closed first
    ASSERT_EQ(rec->writes.size(), 3u);
    EXPECT_EQ(rec->writes[0].samples, (std::vector<int16_t>{1, 2, 0, 0, 0, 0, 3, 4, 0, 0, 0, 0}));
    EXPECT_EQ(rec->writes[2].samples, block);
    // The latency is this device's sound not yet played: 1602 frames written, the sink holding
    // 800 of them.
    two.write(std::vector<int16_t>(3200, 5), 2);
    rec->queued = 800;
    EXPECT_EQ(two.queued_latency_ns(), 25000000);
}

TEST(HostAudioDevice, ASinkThatWillNotOpenCostsOneWarningPerWrite) {
    qorn_test::LogCapture log(zelk::LOG_DEBUG,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    auto rec = std::make_shared<audiotest::RecordingSink>(false);
    ASSERT_TRUE(audio::install_host_audio_sink(rec));
    HostAudioDevice dev(48000, 2);
    const std::vector<int16_t> block(480, 1);
    dev.write(block, 2);
    dev.write(block, 2);
    EXPECT_EQ(log.count("host audio sink recording failed to open (48000 Hz, 2 channels)"), 2u);
    EXPECT_TRUE(rec->writes.empty());
    EXPECT_EQ(dev.queued_latency_ns(), -1);
}

TEST(HostAudioDeviceDriver, SixChannelsOnlyWhenTheSettingSaysSix) {
    struct Case {
        const char* value;
        bool six;
    } cases[] = {{"6", true}, {"4", false}, {"2", false}, {"x", false}};
    for (const Case& c : cases) {
        zelk::platform::set_env("ZELK_AUDIO_CHANNELS", c.value);
        auto driver = zelk::audren::make_host_audio_device_driver();
        EXPECT_EQ(driver->supports_channel_count(6), c.six) << c.value;
        EXPECT_EQ(driver->supports_channel_count(2), !c.six) << c.value;
        auto dev = driver->open_device(48000, 6);
        EXPECT_EQ(dev->channel_count(), 6u);
        EXPECT_FLOAT_EQ(dev->volume(), 1.0f);
    }
}

// The shared record's mix, against a sink whose play position the test sets: it holds
// everything it was given past that position.
namespace {
class PositionSink final : public audio::AudioSink {
  public:
    bool open(uint32_t, uint32_t channels) override {
        std::lock_guard<std::mutex> lock(mutex_);
        channels_ = channels;
        ++opens;
        return true;
    }
    void close() override {}
    uint32_t write(const int16_t* samples, uint32_t frames) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (uint32_t f = 0; f < frames; ++f)
            left_.push_back(samples[size_t(f) * channels_]);
        return frames;
    }
    uint32_t queued_frames() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return left_.size() > played ? static_cast<uint32_t>(left_.size() - played) : 0;
    }
    bool has_clock() override { return true; }
    const char* name() const override { return "position"; }
    void stats(audio::AudioSinkStats& out) override { out = {}; }
    // Channel 0 of everything given, frame by frame.
    std::vector<int16_t> given() {
        std::lock_guard<std::mutex> lock(mutex_);
        return left_;
    }
    std::atomic<uint64_t> played{0};
    int opens = 0;

  private:
    std::mutex mutex_;
    uint32_t channels_ = 2;
    std::vector<int16_t> left_;
};
std::vector<int16_t> flat(uint32_t frames, int16_t v, uint32_t channels = 2) {
    return std::vector<int16_t>(size_t(frames) * channels, v);
}
} // namespace

// Two writers on one timeline: where both have frames the sink gets their sum, sent up to the
// slowest; each is told the end of its own block, and its lead is its own sound not yet
// played; a writer whose sound ran out holds nobody back.
TEST(SinkMix, WritersAreAddedOnOneTimelineAndEachKnowsItsOwnPosition) {
    auto sink = std::make_shared<PositionSink>();
    ASSERT_TRUE(audio::install_host_audio_sink(sink));
    audio::SinkWriter music, effects;
    ASSERT_TRUE(effects.open(48000, 2, false).is_open); // holds the sink, nothing written yet
    audio::SinkWrite m = music.write(48000, 2, flat(2400, 100).data(), 2400, false);
    EXPECT_EQ(sink->given().size(), 2400u); // a writer that wrote nothing waits for nobody
    audio::SinkWrite e = effects.write(48000, 2, flat(1200, 10).data(), 1200, false);
    EXPECT_EQ(e.stamp.frames_written, 3600u); // from where nothing was sent yet
    EXPECT_EQ(sink->given().size(), 2400u);   // the music has no more yet
    m = music.write(48000, 2, flat(2400, 100).data(), 2400, false);
    EXPECT_EQ(m.stamp.frames_written, 4800u);
    std::vector<int16_t> g = sink->given();
    ASSERT_EQ(g.size(), 3600u); // up to the slowest writer
    EXPECT_EQ(g[2399], 100);
    EXPECT_EQ(g[2400], 110);
    EXPECT_EQ(g[3599], 110);
    sink->played = 1200;
    EXPECT_EQ(music.lead_ns(48000), (4800 - 1200) * 1000000000ll / 48000);
    EXPECT_EQ(effects.lead_ns(48000), (3600 - 1200) * 1000000000ll / 48000);
    uint64_t position = 0;
    ASSERT_TRUE(audio::sink_binding().play_position(m.stamp.generation, position));
    EXPECT_EQ(position, 1200u);
    // The effects have played out: the music is sent on.
    sink->played = 3600;
    music.lead_ns(48000);
    g = sink->given();
    ASSERT_EQ(g.size(), 4800u);
    EXPECT_EQ(g[3600], 100);
    EXPECT_EQ(sink->opens, 1);
}

// A writer that has sound left to play but fell behind holds the sink 30 ms ahead of
// playback, never less; once its sound ran out the others go up to 100 ms ahead, never more.
TEST(SinkMix, AWriterThatFallsBehindHoldsNobodyBack) {
    auto sink = std::make_shared<PositionSink>();
    ASSERT_TRUE(audio::install_host_audio_sink(sink));
    audio::SinkWriter music, late;
    late.write(48000, 2, flat(240, 3).data(), 240, false);
    EXPECT_EQ(sink->given().size(), 240u);
    music.write(48000, 2, flat(19200, 7).data(), 19200, false); // 400 ms
    EXPECT_EQ(sink->given().size(), 1440u);
    for (uint64_t played = 240; played <= 9600; played += 240) {
        sink->played = played;
        music.lead_ns(48000); // any call of the record moves the mix on
        EXPECT_EQ(sink->given().size(), played + 4800) << played;
    }
    EXPECT_EQ(sink->given().back(), 7);
}
