// The demo title's audio part run whole through real IPC: its stream plays into the paced sink
// with a WAV copy. The copy holds the guest's ramp byte for byte and in order, sox finds the
// 440 Hz tone after it, and the end-of-run summary names the sink. The renderer part follows:
// its 2 s of a 1 kHz voice at volume 0.5 are checked with sox and numpy.
#include "../app/entry_test_support.h"
#include "pulse_daemon.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>

using namespace entry_test;

TEST(DemoAudio, TheWavCopyHoldsTheRampThenTheToneAndTheSummaryNamesTheSink) {
    ScratchDir dir;
    copy_demo_run(dir.path);
    ChildResult r = run_child(DEMO_TITLE, {"--headless"}, dir.path.string(),
                              {"DEMO_MODE", "ZELK_AUDIO_SINK", "ZELK_AUDIO_WAV_DUMP"});
    const std::string log = read_file(dir / "zelk.log");
    ASSERT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_NE(
        log.find("guest: demo: audio: audout:u opened DeviceOut at 48000 Hz, 2 channels; 4 ramp and 20 tone"),
        std::string::npos);
    // The stream's 11520 frames, then the renderer's frames of 240: about 400 at 48 kHz and
    // 200 at 32 kHz (the loop may run one more or one less than the guest waited for).
    constexpr int kStream = 11520, kRendered = 398 * 240 + 198 * 240;
    std::smatch written;
    ASSERT_TRUE(std::regex_search(log, written, std::regex(R"(audio: sink paced\+wav: written ([0-9]+), )")))
        << log;
    EXPECT_GE(std::stoll(written[1]), kStream + kRendered);
    EXPECT_EQ((std::stoll(written[1]) - kStream) % 240, 0);
    // The renderer part after it: 400 rounds on its frame event.
    EXPECT_NE(
        log.find("guest: demo: renderer: audren:u sized the REV11 work buffer 0x5000, opened renderer on its "
                 "transfer memory; the pool attached (state 5), no error entries; 400 rounds on the frame "
                 "event, "),
        std::string::npos);
    EXPECT_NE(log.find("the device service lists 3 names, active AudioTvOutput"), std::string::npos);

    const std::string wav = dir / "demo_audio.wav";
    const std::string bytes = read_file(wav);
    ASSERT_EQ(bytes.size(), 44u + std::stoull(written[1]) * 4u);
    // The ramp: frame f is (f, -f), 4 buffers of 480 frames, in append order.
    for (int f = 0; f < 4 * 480; ++f) {
        int16_t s[2];
        std::memcpy(s, bytes.data() + 44 + 4 * f, 4);
        ASSERT_EQ(s[0], f) << "frame " << f;
        ASSERT_EQ(s[1], -f) << "frame " << f;
    }
    const std::string stat = qorn_test::run("sox '" + wav + "' -n trim 1920s =11520s remix 1 stat 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(stat, m, std::regex(R"(Rough\s+frequency:\s+([0-9]+))"))) << stat;
    EXPECT_NEAR(std::stoi(m[1]), 440, 9);
    EXPECT_EQ(qorn_test::run("soxi -r '" + wav + "'"), "48000\n");

    // The renderer's voices: 16384 x 0.5 on both channels of the final mix; the 1 kHz one in
    // the 392 frames after the stream, the 500 Hz one (32 kHz, upsampled) in the last 187.
    const std::string voice = qorn_test::run("sox '" + wav + "' -n trim 11520s 94080s remix 1 stat 2>&1");
    ASSERT_TRUE(std::regex_search(voice, m, std::regex(R"(Rough\s+frequency:\s+([0-9]+))"))) << voice;
    EXPECT_NEAR(std::stoi(m[1]), 1000, 10);
    struct Segment {
        const char* where;
        double hz;
        const char* source_rate;
    } segments[] = {{"11520 94080", 1000, ""}, {"-45000 45000", 500, " 32000"}};
    for (const Segment& seg : segments) {
        const std::string figures =
            qorn_test::run("/usr/bin/python3 '" RENDERER_WAV_CHECK "' '" + wav + "' " + seg.where + " " +
                           std::to_string(int(seg.hz)) + seg.source_rate);
        double peak = 0, rest = 0, rms = 0, residual = 0, boundary = 0, images = 0, sox_images = 0;
        int same = 0;
        const int got = std::sscanf(figures.c_str(),
                                    "peak_hz=%lf rest_db=%lf rms_db=%lf same_channels=%d residual_max=%lf "
                                    "boundary_residual_max=%lf images_db=%lf sox_images_db=%lf",
                                    &peak, &rest, &rms, &same, &residual, &boundary, &images, &sox_images);
        ASSERT_EQ(got, *seg.source_rate ? 8 : 6) << figures;
        EXPECT_NEAR(peak, seg.hz, seg.hz / 1000) << figures;
        EXPECT_LT(rest, -60.0) << figures;     // the resampler's tables keep the rest far below
        EXPECT_NEAR(rms, 0.0, 0.3) << figures; // dB against amplitude 8192
        EXPECT_EQ(same, 1) << figures;         // both channels get the same send
        EXPECT_LT(boundary, 4.0) << figures;   // no step where one 240-sample frame meets the next
        EXPECT_LT(residual, 4.0) << figures;
        if (*seg.source_rate) {
            // The upsampler's images above 16 kHz: far below hearing, within 25 dB of sox's
            // very-high-quality rate conversion of the same tone (about -92 against -112 dB).
            EXPECT_LT(images, -80.0) << figures;
            EXPECT_LT(images, sox_images + 25.0) << figures;
        }
    }
}
namespace {

// The recorded frames that carry the tone (channel 1 above 0.5% of full scale; a 440 Hz sine
// at amplitude 16000 stays below that for under 1% of its samples) in seconds.
double tone_seconds(const std::filesystem::path& raw) {
    std::ifstream in(raw, std::ios::binary);
    int16_t frame[2];
    uint64_t loud = 0;
    while (in.read(reinterpret_cast<char*>(frame), sizeof frame))
        loud += std::abs(frame[0]) > 164;
    return loud / 48000.0;
}

} // namespace

// A game's music stream on PulseAudio, through the real start and the guest's audout calls: 20
// buffers of 100 ms of a 440 Hz tone, 4 ahead, stopped and closed as soon as the last is back,
// recorded from a null sink's monitor. What the stream handed back as played is heard whole:
// with a long release margin (the sink closes at the end of the run with sound still queued)
// and beside a renderer of another channel count (the two writers share the sink's open).
TEST(DemoAudio, AStreamPlayedThroughPulseAudioIsHeardWhole) {
    struct Case {
        const char* mode;
        const char* setting;
    } cases[] = {
        {"audio-stream-alone", "ZELK_AUDIO_OUT_LATENCY_MS=30"},
        {"audio-stream-alone", "ZELK_AUDIO_OUT_LATENCY_MS=200"},
        {"audio-stream", "ZELK_AUDIO_CHANNELS=6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.setting);
        ScratchDir dir;
        copy_demo_run(dir.path);
        audiotest::PulseDaemon daemon(dir / "pulse", {{"game", "Game_Output"}});
        ASSERT_TRUE(daemon.start());
        const std::filesystem::path raw = dir / "tone.raw";
        ChildResult r;
        {
            audiotest::MonitorRecording rec(daemon, "game", raw);
            r = run_child(DEMO_TITLE, {"--headless"}, dir.path.string(),
                          {std::string("DEMO_MODE=") + c.mode, "ZELK_AUDIO_SINK=pulse",
                           "PULSE_SERVER=" + daemon.server(), "ZELK_AUDIO_OUT_LATENCY_MS",
                           "ZELK_AUDIO_CHANNELS", c.setting});
        }
        const std::string log = read_file(dir / "zelk.log");
        ASSERT_EQ(r.code, 0) << r.err << "\n" << log;
        ASSERT_NE(log.find("guest: demo: audio-stream: every buffer back, 96000 frames played"),
                  std::string::npos)
            << log;
        const double heard = tone_seconds(raw);
        std::printf("%s %s: %.3f s of the 2 s tone recorded\n", c.mode, c.setting, heard);
        EXPECT_NEAR(heard, 2.0, 0.1);
    }
}
