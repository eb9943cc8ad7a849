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
#include <vector>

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
    // The first open holds for both (a reopen per turn would drop what the other queued), and
    // every block reached the sink in its channel count: the renderer's 240 frames of
    // (6, 6, 0, 0, 0, 0) and the writer's 480 of (2, 2), folded or widened to it.
    std::lock_guard<std::mutex> lock(rec->mutex);
    ASSERT_EQ(rec->writes.size(), size_t(2 * kRounds));
    const uint32_t channels = rec->writes.front().channels;
    ASSERT_TRUE(channels == 2 || channels == 6) << channels;
    for (const auto& w : rec->writes) {
        ASSERT_EQ(w.channels, channels);
        const bool from_renderer = w.samples.front() == 6;
        ASSERT_EQ(w.samples.size(), (from_renderer ? 240u : 480u) * channels);
        for (size_t i = 0; i < w.samples.size(); ++i)
            ASSERT_EQ(w.samples[i], i % channels < 2 ? w.samples.front() : 0) << i;
    }
    std::filesystem::path p(wav);
    for (uint32_t n = 0; n < 4 * kRounds; ++n)
        std::filesystem::remove(audio::wav_dump_path(p.string(), n));
}

TEST(BothOpeners, ABlockOfAnotherChannelCountIsFoldedOrWidened) {
    struct Case {
        uint32_t in_channels, out_channels;
        std::vector<int16_t> in, out;
    } cases[] = {
        // Centre and backs at -3 dB into the fronts, the low-frequency channel left out.
        {6, 2, {1000, 2000, 1000, 500, 1000, -1000}, {2414, 2000}},
        {6, 2, {30000, -30000, 30000, 30000, 30000, 30000}, {32767, 12426}},
        {2, 6, {-7, 9}, {-7, 9, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<int16_t> out(c.out.size(), 99);
        audio::convert_channels(c.in.data(), c.in_channels, 1, c.out_channels, out.data());
        EXPECT_EQ(out, c.out) << c.in_channels << " to " << c.out_channels;
    }
}
