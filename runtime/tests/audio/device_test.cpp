// The renderer's output device: channel conversion and volume by table, the open and reopen of
// the one host sink through the shared record, and the latency it reports.
#include "audio_test_sinks.h"

#include "audio/sink_binding.h"
#include "services/audren/host_audio_device.h"
#include "support/log_capture.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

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
    rec->queued = 3200;
    EXPECT_EQ(two.queued_latency_ns(), 100000000);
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
