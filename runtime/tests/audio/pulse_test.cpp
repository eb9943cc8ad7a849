// The PulseAudio sink against a private daemon with null sinks; what reached a sink is recorded
// from its monitor by parec and measured by sox (rough frequency, RMS, peak). The submission
// contract is checked as a table.
#include "audio_test_sinks.h"
#include "pulse_daemon.h"

#include "audio/chunk_table.h"
#include "audio/output_settings.h"
#include "audio/pulse_sink.h"
#include "audio/sink_binding.h"
#include "core/config.h"
#include "guest/address_space.h"
#include "services/audout/audio_stream.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <regex>
#include <thread>

namespace audio = zelk::audio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// sox's figures of one recorded segment: channel 1 of the sound between the silences at both
// ends, without `skip` seconds at either end.
struct Measure {
    double frequency = 0, rms = 0, max = 0;
};
Measure measure(const fs::path& raw, double skip) {
    const std::string out =
        qorn_test::run("sox -t raw -r 48000 -e signed -b 16 -c 2 '" + raw.string() +
                       "' -n silence 1 0.005 0.5% reverse silence 1 0.005 0.5% trim " + std::to_string(skip) +
                       " reverse trim " + std::to_string(skip) + " remix 1 stat 2>&1");
    auto field = [&](const char* name) {
        std::smatch m;
        std::regex re(std::string(name) + R"(:\s+(-?[0-9.]+))");
        return std::regex_search(out, m, re) ? std::stod(m[1]) : -1.0;
    };
    return {field("Rough\\s+frequency"), field("RMS\\s+amplitude"), field("Maximum\\s+amplitude")};
}
// The length in seconds of the sound between the silences at both ends (sox).
double sound_seconds(const fs::path& raw) {
    const std::string out = qorn_test::run("sox -t raw -r 48000 -e signed -b 16 -c 2 '" + raw.string() +
                                           "' -n silence 1 0.005 0.5% reverse silence 1 0.005 0.5% reverse "
                                           "stat 2>&1");
    std::smatch m;
    return std::regex_search(out, m, std::regex(R"(Length \(seconds\):\s+([0-9.]+))")) ? std::stod(m[1])
                                                                                       : -1.0;
}
double db(double ratio) {
    return 20.0 * std::log10(ratio);
}

// Plays `seconds` of a tone through the shared sink record as a feeder would: keeps about
// 100 ms queued, then waits until the sink has played it out (bounded).
// Plays seconds of a tone; midway runs half-way. With until, the tone goes on past its length
// until until() holds, and then for seconds / 2 more (bounded): a state to wait for, whatever
// the machine's load.
void play_tone(double hz, double amplitude, double seconds, const std::function<void()>& midway = {},
               const std::function<bool()>& until = {}) {
    audio::SinkWriter writer;
    uint64_t total = static_cast<uint64_t>(48000 * seconds);
    uint64_t at = 0;
    bool called = false, extended = !until;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (at >= total) {
            if (extended || !until()) {
                if (extended) break;
                total += 480;
            } else {
                extended = true;
                total = at + static_cast<uint64_t>(48000 * seconds / 2);
            }
        }
        if (midway && !called && at >= total / 2) {
            called = true;
            midway();
        }
        if (writer.lead_ns(48000) > 100000000) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        std::vector<int16_t> block = audiotest::tone(hz, amplitude, 48000, 2, 480, at);
        writer.write(48000, 2, block.data(), 480, true);
        at += 480;
    }
    while (writer.lead_ns(48000) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
}

struct PulseSinkTest : ::testing::Test {
    void SetUp() override {
        dir = qorn_test::scratch_dir("pulse_");
        zelk::platform::set_env("ZELK_AUDIO_SINK", "pulse");
        zelk::platform::set_env("ZELK_AUDIO_STATS_INTERVAL", "0");
    }
    void TearDown() override {
        daemon.reset(); // ends the daemon first
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void start(std::vector<audiotest::NullSinkSpec> sinks) {
        daemon = std::make_unique<audiotest::PulseDaemon>(dir, std::move(sinks));
        ASSERT_TRUE(daemon->start());
        setenv("PULSE_SERVER", daemon->server().c_str(), 1);
    }
    fs::path dir;
    std::unique_ptr<audiotest::PulseDaemon> daemon;
};

constexpr double kToneRms = 16000.0 / M_SQRT2 / 32768.0;

} // namespace

TEST(PulseChunks, FiveThousandFramesGoOutInFiveChunksAndSixtyQueuedTakeNothing) {
    audio::ChunkTable t;
    std::vector<uint32_t> sizes;
    for (uint32_t left = 5000, n; (n = t.next_chunk(left, 1u << 20)) != 0; left -= n) {
        t.push(n);
        sizes.push_back(n);
    }
    EXPECT_EQ(sizes, (std::vector<uint32_t>{1024, 1024, 1024, 1024, 904}));
    while (t.queued() < 60)
        t.push(1024);
    EXPECT_EQ(t.next_chunk(1024, 1u << 20), 0u);
    t.retire(5000); // the first five played out
    EXPECT_EQ(t.queued(), 55u);
    EXPECT_EQ(t.next_chunk(2000, 1u << 20), 1024u);
    EXPECT_EQ(t.next_chunk(2000, 300), 300u); // the server's room limits a chunk too
}

TEST_F(PulseSinkTest, PlaysA997HzToneAtItsLevelAndItsVolumeRules) {
    start({{"game", "Game_Output"}});
    qorn_test::LogCapture log(zelk::LOG_DEBUG,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    audio::AudioSinkPtr sink = audio::host_audio_sink();
    ASSERT_STREQ(sink->name(), "pulse");
    EXPECT_TRUE(log.has("pulse: output device (default): Game_Output [game]"));
    EXPECT_TRUE(sink->has_clock());

    struct Case {
        float volume;
        double amplitude, seconds, rms_db; // expected level against the plain tone's
    } cases[] = {{1.0f, 16000, 2.0, 0.0}, {0.5f, 16000, 1.0, db(0.5)}, {1.5f, 16000, 1.0, db(1.5)}};
    for (const Case& c : cases) {
        audio::set_audio_volume(c.volume);
        const fs::path raw = dir / ("tone_" + std::to_string(c.volume) + ".raw");
        {
            audiotest::MonitorRecording rec(*daemon, "game", raw);
            play_tone(997, c.amplitude, c.seconds);
        }
        const Measure m = measure(raw, 0.2);
        EXPECT_NEAR(m.frequency, 997, 997 * 0.02) << c.volume;
        EXPECT_NEAR(db(m.rms / kToneRms), c.rms_db, 0.5) << c.volume << " rms " << m.rms;
    }
    // Near full scale and boosted: the limiter keeps every settled sample within 32000.
    audio::set_audio_volume(1.5f);
    const fs::path loud = dir / "loud.raw";
    {
        audiotest::MonitorRecording rec(*daemon, "game", loud);
        play_tone(997, 30000, 1.0);
    }
    const Measure m = measure(loud, 0.3);
    EXPECT_LE(m.max, 32000.0 / 32768.0 + 1e-4);
    EXPECT_GT(m.max, 30000.0 / 32768.0); // and it was boosted
    audio::AudioSinkStats s;
    sink->stats(s);
    EXPECT_GT(s.frames_accepted, 48000u * 4);
    EXPECT_EQ(s.sample_rate, 48000u);
    EXPECT_GE(s.queued_buffers_peak, 1u);
}

TEST_F(PulseSinkTest, FiveThousandFramesAreTakenWhole) {
    start({{"game", "Game_Output"}});
    audio::AudioSinkPtr sink = audio::make_pulse_sink();
    ASSERT_TRUE(sink->open(48000, 2));
    std::vector<int16_t> block(10000, 0);
    EXPECT_EQ(sink->write(block.data(), 5000), 5000u);
    EXPECT_FALSE(sink->open(48000, 4));
    EXPECT_FALSE(sink->open(999, 2));
    EXPECT_FALSE(sink->open(200001, 2));
    EXPECT_TRUE(sink->open(48000, 6));
    std::vector<int16_t> six(6000, 0);
    EXPECT_EQ(sink->write(six.data(), 1000), 1000u);
}

TEST_F(PulseSinkTest, FollowsTheDeviceSettingToASecondSinkAndWhenItChangesWhilePlaying) {
    start({{"desk", "Desk_Speakers"}, {"studio", "Studio_Monitor_B"}});
    daemon->pactl("set-default-sink desk");
    zelk::platform::set_env("ZELK_AUDIO_DEVICE",
                            "monitor_b"); // part of the second sink's description, other letter case
    qorn_test::LogCapture log(zelk::LOG_DEBUG,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    ASSERT_STREQ(audio::host_audio_sink()->name(), "pulse");
    const fs::path on_studio = dir / "studio.raw";
    {
        audiotest::MonitorRecording rec(*daemon, "studio", on_studio);
        play_tone(997, 16000, 1.0);
    }
    EXPECT_NEAR(measure(on_studio, 0.2).frequency, 997, 20);

    // The player picks the desk speakers while the game plays: the sink follows within about a
    // second (the check runs in write), and the rest of the sound plays there.
    const fs::path on_desk = dir / "desk.raw";
    {
        audiotest::MonitorRecording rec(*daemon, "desk", on_desk);
        play_tone(
            440, 16000, 3.0, [] { zelk::platform::set_env("ZELK_AUDIO_DEVICE", "Desk"); },
            [&] {
                return log.has("pulse: another output device was chosen: opening the output device again");
            });
    }
    EXPECT_TRUE(log.has("pulse: another output device was chosen: opening the output device again"))
        << log.text();
    EXPECT_NEAR(measure(on_desk, 0.2).frequency, 440, 10);
}

TEST_F(PulseSinkTest, ADaemonKilledWhilePlayingDropsFramesAndANewDaemonIsFound) {
    start({{"game", "Game_Output"}});
    qorn_test::LogCapture log(zelk::LOG_DEBUG,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    audio::AudioSinkPtr sink = audio::host_audio_sink();
    ASSERT_STREQ(sink->name(), "pulse");
    play_tone(997, 16000, 0.3);
    daemon->kill_hard();
    // Writes go on without a server: nothing is taken, nothing crashes.
    audio::AudioSinkStats before;
    sink->stats(before);
    std::vector<int16_t> block = audiotest::tone(997, 16000, 48000, 2, 480);
    audio::SinkWriter writer;
    for (int i = 0; i < 20; ++i) {
        writer.write(48000, 2, block.data(), 480, true);
        std::this_thread::sleep_for(5ms);
    }
    audio::AudioSinkStats after;
    sink->stats(after);
    EXPECT_GE(after.frames_dropped - before.frames_dropped, 480u * 10);

    start({{"game", "Game_Output"}});
    const fs::path raw = dir / "again.raw";
    {
        audiotest::MonitorRecording rec(*daemon, "game", raw);
        // The check runs once a second in write: keep writing until the sink reopened (bounded).
        for (int i = 0;
             i < 600 && !log.has("pulse: the output device was lost: opening the output device again"); ++i) {
            writer.write(48000, 2, block.data(), 480, true);
            std::this_thread::sleep_for(5ms);
        }
        play_tone(997, 16000, 1.0);
    }
    EXPECT_TRUE(log.has("pulse: the output device was lost: opening the output device again")) << log.text();
    EXPECT_NEAR(measure(raw, 0.2).frequency, 997, 20);
}

TEST_F(PulseSinkTest, EndpointsAreTheServersSinksWithTheDefaultMarked) {
    start({{"desk", "Desk_Speakers"}, {"studio", "Studio_Monitor_B"}});
    daemon->pactl("set-default-sink studio");
    const std::vector<audio::OutputEndpoint> list = audio::list_output_endpoints();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "desk");
    EXPECT_EQ(list[0].friendly_name, "Desk_Speakers");
    EXPECT_FALSE(list[0].is_default);
    EXPECT_TRUE(list[1].is_default);
    EXPECT_EQ(audio::output_device_row_index({1.0, "Studio_Monitor_B"}), 2u);
    EXPECT_EQ(audio::output_device_row_index({1.0, "Gone"}), 0xFFFFFFFFu);
}

// A game's audio-out stream on the PulseAudio sink: it keeps four 100 ms buffers queued and
// appends the next as one comes back, twenty buffers of a 2 s tone. Each buffer is released
// when the sink's play position is within the release margin of its end, so the sound the
// sink holds stays near what the game holds (the stream's own buffering adds nothing); at the
// end of the run the sink plays out what it accepted before it closes, so the null sink's
// monitor records the whole tone.
TEST_F(PulseSinkTest, AStreamIsReleasedAsItIsHeardAndItsEndIsPlayedOut) {
    start({{"game", "Game_Output"}});
    constexpr uint32_t kFrames = 4800, kBuffers = 20, kQueued = 4;
    const uint64_t samples = zelk::mem::alloc_kernel(uint64_t(kFrames) * 4 * kBuffers, 0x1000);
    ASSERT_NE(samples, 0u);
    const std::vector<int16_t> tone = audiotest::tone(997, 16000, 48000, 2, kFrames * kBuffers);
    std::memcpy(reinterpret_cast<void*>(samples), tone.data(), tone.size() * 2);
    const fs::path raw = dir / "stream.raw";
    audio::AudioSinkStats stats;
    {
        audiotest::MonitorRecording rec(*daemon, "game", raw);
        zelk::services::audout::Stream stream(zelk::services::audout::StreamKind::kOutput, 48000, 2);
        ASSERT_EQ(stream.start(), 0u);
        auto buffer = [&](uint32_t i) {
            zelk::services::audout::StreamBuffer b;
            b.tag = i + 1;
            b.samples = samples + uint64_t(i) * kFrames * 4;
            b.size = uint64_t(kFrames) * 4;
            b.frames = kFrames;
            return b;
        };
        uint32_t next = 0, back = 0;
        for (; next < kQueued; ++next)
            ASSERT_EQ(stream.append(buffer(next)), 0u);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (back < kBuffers && std::chrono::steady_clock::now() < deadline) {
            for (uint64_t tag : stream.collect(64)) {
                EXPECT_EQ(tag, ++back);
                if (next < kBuffers) {
                    ASSERT_EQ(stream.append(buffer(next++)), 0u);
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(back, kBuffers);
        stream.close();
        audio::shut_down_host_audio(); // the end of the run: the sink closes
        stats = audio::current_sink_stats();
    }
    EXPECT_EQ(stats.frames_accepted, uint64_t(kFrames) * kBuffers);
    EXPECT_EQ(stats.frames_dropped, 0u);
    // The game holds four buffers; the sink never more than those, the margin and one buffer.
    const uint32_t margin = 48000 * zelk::services::audout::out_latency_ms() / 1000;
    EXPECT_LE(stats.queued_frames_peak, kQueued * kFrames + margin + kFrames);
    const double seconds = sound_seconds(raw);
    std::printf("recorded %.3f s of the 2 s tone; sink queue peak %u frames\n", seconds,
                stats.queued_frames_peak);
    EXPECT_NEAR(seconds, 2.0, 0.05);
}
