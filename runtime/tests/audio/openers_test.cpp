// Both openers of the one sink at once: the renderer's device in 6 channels and an audio-out
// writer in 2, through a WAV tee over a recording sink. Built with the sinks' own sources under
// the thread sanitizer and under the address sanitizer: no race, and no sink reads beyond the
// samples a caller passed (each block is exactly frames x the caller's channels long, on the
// heap, so a longer read is a heap over-read).
#include "audio_test_sinks.h"

#include "audio/sink_binding.h"
#include "services/audren/host_audio_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <unistd.h>

namespace audio = zelk::audio;

TEST(BothOpeners, TwoFormatsAtOnceNeverMixTheirChannelCounts) {
    const std::string wav =
        std::filesystem::temp_directory_path() / ("openers_" + std::to_string(getpid()) + ".wav");
    auto rec = std::make_shared<audiotest::RecordingSink>();
    ASSERT_TRUE(audio::install_host_audio_sink(audio::make_wav_tee_sink(rec, wav)));
    constexpr int kRounds = 100;
    std::thread renderer([] {
        zelk::audren::HostAudioDevice device(48000, 6);
        for (int i = 0; i < kRounds; ++i) {
            auto block = std::make_unique<int16_t[]>(240 * 2);
            for (int s = 0; s < 480; ++s)
                block[s] = 6;
            device.write({block.get(), 480}, 2);
        }
    });
    std::thread audout([] {
        for (int i = 0; i < kRounds; ++i) {
            auto block = std::make_unique<int16_t[]>(480 * 2);
            for (int s = 0; s < 960; ++s)
                block[s] = 2;
            audio::sink_binding().write(48000, 2, block.get(), 480, false);
            audio::sink_binding().queued_latency_ns(48000);
        }
    });
    std::thread watcher([] {
        for (int i = 0; i < kRounds; ++i)
            audio::current_sink_stats();
    });
    renderer.join();
    audout.join();
    watcher.join();
    // Every block reached the sink in the format it was opened in.
    std::lock_guard<std::mutex> lock(rec->mutex);
    ASSERT_EQ(rec->writes.size(), size_t(2 * kRounds));
    for (const auto& w : rec->writes) {
        if (w.channels == 2) {
            EXPECT_EQ(w.samples.size(), 960u);
            EXPECT_EQ(w.samples.front(), 2);
        } else {
            ASSERT_EQ(w.channels, 6u);
            EXPECT_EQ(w.samples.size(), 1440u);
            EXPECT_EQ(w.samples[0], 6);
            EXPECT_EQ(w.samples[2], 0); // the device's own channels beyond the input's
        }
    }
    std::filesystem::path p(wav);
    for (uint32_t n = 0; n < 4 * kRounds; ++n)
        std::filesystem::remove(audio::wav_dump_path(p.string(), n));
}
