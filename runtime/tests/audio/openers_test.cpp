// Both openers of the one sink at once: the renderer's device in 6 channels and an audio-out
// writer in 2, through a WAV tee over a recording sink. Built with the sinks' own sources under
// the thread sanitizer and under the address sanitizer: no race, and neither the mix nor a sink
// reads beyond the samples a caller passed (each block is exactly frames x the caller's
// channels long, on the heap, so a longer read is a heap over-read).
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

TEST(BothOpeners, TwoFormatsAtOnceAreMixedInTheOpensChannelCount) {
    const std::string wav =
        std::filesystem::temp_directory_path() / ("openers_" + std::to_string(getpid()) + ".wav");
    auto rec = std::make_shared<audiotest::RecordingSink>();
    ASSERT_TRUE(audio::install_host_audio_sink(audio::make_wav_tee_sink(rec, wav)));
    constexpr int kRounds = 100;
    // Both writers hold the sink until both are done (a writer alone would open it anew).
    zelk::audren::HostAudioDevice device(48000, 6);
    audio::SinkWriter writer;
    std::thread renderer([&device] {
        for (int i = 0; i < kRounds; ++i) {
            auto block = std::make_unique<int16_t[]>(240 * 2);
            for (int s = 0; s < 480; ++s)
                block[s] = 6;
            device.write({block.get(), 480}, 2);
        }
    });
    std::thread audout([&writer] {
        for (int i = 0; i < kRounds; ++i) {
            auto block = std::make_unique<int16_t[]>(480 * 2);
            for (int s = 0; s < 960; ++s)
                block[s] = 2;
            writer.write(48000, 2, block.get(), 480, false);
            writer.lead_ns(48000);
        }
    });
    std::thread watcher([] {
        for (int i = 0; i < kRounds; ++i)
            audio::current_sink_stats();
    });
    renderer.join();
    audout.join();
    watcher.join();
    audio::shut_down_host_audio(); // what the mix still holds goes to the sink
    // The first open holds for both (a reopen per turn would drop what the other queued), and
    // the sink got the mix in its channel count: the renderer's 240-frame blocks of
    // (6, 6, 0, 0, 0, 0) and the writer's 480 of (2, 2), folded or widened to it and added
    // where they meet, each frame once.
    std::lock_guard<std::mutex> lock(rec->mutex);
    ASSERT_EQ(rec->opens.size(), 1u);
    const uint32_t channels = rec->opens.front().second;
    ASSERT_TRUE(channels == 2 || channels == 6) << channels;
    int64_t fronts = 0;
    for (const auto& w : rec->writes) {
        ASSERT_EQ(w.channels, channels);
        for (size_t i = 0; i < w.samples.size(); i += channels) {
            const int16_t v = w.samples[i];
            ASSERT_TRUE(v == 0 || v == 2 || v == 6 || v == 8) << v;
            ASSERT_EQ(w.samples[i + 1], v);
            for (uint32_t c = 2; c < channels; ++c)
                ASSERT_EQ(w.samples[i + c], 0);
            fronts += v;
        }
    }
    EXPECT_EQ(fronts, int64_t(kRounds) * (240 * 6 + 480 * 2));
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
