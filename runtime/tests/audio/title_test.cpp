// The demo title's audio part run whole through real IPC: its stream plays into the paced sink
// with a WAV copy. The copy holds the guest's ramp byte for byte and in order, sox finds the
// 440 Hz tone after it, and the end-of-run summary names the sink. The renderer part follows:
// its 2 s of a 1 kHz voice at volume 0.5 are checked with sox and numpy.
#include "../app/entry_test_support.h"
#include "pulse_daemon.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// What a recording (s16le stereo at 48 kHz from a null sink's monitor) holds of the demo's
// sounds: its 5 ms blocks, each fitted by least squares on channel 1 with a 440 Hz and a 1 kHz
// sine (and a constant), give the amplitude of the stream's tone (16000) and of the renderer's
// voice (8192) in that block. A sound is in a block when its amplitude is above half its own.
struct Heard {
    double tone_seconds = 0; // blocks with the tone
    double span_seconds = 0; // from the tone's first block to its last
    int holes = 0;           // runs of blocks without the tone inside that span
    double longest_hole_ms = 0;
    double tone_db = -99, voice_db = -99;       // median amplitudes against 16000 and 8192
    double voice_in_span = 0, both_in_span = 0; // shares of the span's inner blocks
    uint64_t first_frame = 0, frames = 0;       // the span in the recording
};

constexpr uint32_t kBlock = 240;

// Solves the 5x5 system a x = b in place (Gaussian elimination with partial pivoting).
void solve5(double a[5][5], double b[5]) {
    for (int c = 0; c < 5; ++c) {
        int p = c;
        for (int r = c + 1; r < 5; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
        std::swap(a[c], a[p]);
        std::swap(b[c], b[p]);
        for (int r = 0; r < 5; ++r) {
            if (r == c || a[c][c] == 0) continue;
            const double f = a[r][c] / a[c][c];
            for (int k = c; k < 5; ++k)
                a[r][k] -= f * a[c][k];
            b[r] -= f * b[c];
        }
    }
    for (int c = 0; c < 5; ++c)
        b[c] = a[c][c] != 0 ? b[c] / a[c][c] : 0;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

Heard hear(const std::filesystem::path& raw) {
    std::ifstream in(raw, std::ios::binary);
    std::vector<int16_t> left;
    for (int16_t frame[2]; in.read(reinterpret_cast<char*>(frame), sizeof frame);)
        left.push_back(frame[0]);
    std::vector<double> tone, voice;
    for (size_t at = 0; at + kBlock <= left.size(); at += kBlock) {
        double a[5][5] = {}, b[5] = {};
        for (uint32_t i = 0; i < kBlock; ++i) {
            const double t = double(at + i) / 48000.0;
            const double basis[5] = {std::cos(2 * M_PI * 440 * t), std::sin(2 * M_PI * 440 * t),
                                     std::cos(2 * M_PI * 1000 * t), std::sin(2 * M_PI * 1000 * t), 1.0};
            for (int r = 0; r < 5; ++r) {
                for (int c = 0; c < 5; ++c)
                    a[r][c] += basis[r] * basis[c];
                b[r] += basis[r] * left[at + i];
            }
        }
        solve5(a, b);
        tone.push_back(std::hypot(b[0], b[1]));
        voice.push_back(std::hypot(b[2], b[3]));
    }
    Heard h;
    std::vector<size_t> with_tone;
    for (size_t i = 0; i < tone.size(); ++i)
        if (tone[i] > 8000) with_tone.push_back(i);
    if (with_tone.empty()) return h;
    const size_t first = with_tone.front(), last = with_tone.back();
    h.tone_seconds = with_tone.size() * kBlock / 48000.0;
    h.span_seconds = (last - first + 1) * kBlock / 48000.0;
    h.first_frame = first * kBlock;
    h.frames = (last - first + 1) * kBlock;
    std::vector<double> tone_levels, voice_levels;
    size_t inner = 0, voiced = 0, both = 0, hole = 0;
    for (size_t i = first; i <= last; ++i) {
        const bool t = tone[i] > 8000, v = voice[i] > 4096;
        if (!t) ++hole;
        if (t && hole) {
            ++h.holes;
            h.longest_hole_ms = std::max(h.longest_hole_ms, hole * 5.0);
            hole = 0;
        }
        if (i == first || i == last) continue; // blocks the sound only partly fills
        ++inner;
        voiced += v;
        both += t && v;
        if (t) tone_levels.push_back(tone[i]);
        if (v) voice_levels.push_back(voice[i]);
    }
    h.voice_in_span = inner ? double(voiced) / inner : 0;
    h.both_in_span = inner ? double(both) / inner : 0;
    if (!tone_levels.empty()) h.tone_db = 20 * std::log10(median(tone_levels) / 16000);
    if (!voice_levels.empty()) h.voice_db = 20 * std::log10(median(voice_levels) / 8192);
    return h;
}

// sox's RMS of channel 1 of the span's middle (50 ms off each end) through a band filter, in
// dB against a sine of `amplitude`.
double sox_band_db(const std::filesystem::path& raw, const Heard& h, const char* band, double amplitude) {
    const std::string out =
        qorn_test::run("sox -t raw -r 48000 -e signed -b 16 -c 2 '" + raw.string() + "' -n trim " +
                       std::to_string(h.first_frame + 2400) + "s " + std::to_string(h.frames - 4800) +
                       "s remix 1 sinc " + band + " stat 2>&1");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(RMS\s+amplitude:\s+([0-9.]+))"))) return -99;
    return 20 * std::log10(std::stod(m[1]) / (amplitude / M_SQRT2 / 32768));
}

std::string describe(const Heard& h) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "tone %.3f s over %.3f s, %d holes (longest %.0f ms), at %+.2f dB; voice in %.0f%% of the "
                  "span at %+.2f dB; both in %.0f%%",
                  h.tone_seconds, h.span_seconds, h.holes, h.longest_hole_ms, h.tone_db,
                  100 * h.voice_in_span, h.voice_db, 100 * h.both_in_span);
    return text;
}

// One run of the demo title through its real start with the sound on the daemon's null sink,
// recorded from its monitor (asking for `latency_ms`); the run's log.
std::string play_on(audiotest::PulseDaemon& daemon, const std::filesystem::path& dir,
                    const std::filesystem::path& raw, const std::vector<std::string>& env,
                    int latency_ms = 20) {
    std::filesystem::create_directories(dir);
    copy_demo_run(dir);
    std::vector<std::string> all = {"ZELK_AUDIO_SINK=pulse", "PULSE_SERVER=" + daemon.server(),
                                    "ZELK_AUDIO_OUT_LATENCY_MS", "ZELK_AUDIO_CHANNELS"};
    all.insert(all.end(), env.begin(), env.end());
    ChildResult r;
    {
        audiotest::MonitorRecording rec(daemon, "game", raw, latency_ms);
        r = run_child(DEMO_TITLE, {"--headless"}, dir.string(), all);
    }
    const std::string log = read_file((dir / "zelk.log").string());
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    return log;
}

} // namespace

// A game's music stream on PulseAudio, through the real start and the guest's audout calls: 20
// buffers of 100 ms of a 440 Hz tone, 4 appended before Start and one more each time one comes
// back, stopped and closed as soon as the last is back. The game waits on the buffer event
// without a limit (three runs), or 20 ms at a time; the streams run one after another on one
// daemon, as a player's desktop server runs on from game to game, each recorded from the null
// sink's monitor. Every one is heard whole, without a hole and at its level, with the default
// release margin and a long one (the sink closes at the end of the run with sound still queued,
// and the server confirms it played that out instead of the close waiting its whole 2 s). A
// recorder asking for 20 ms holds the null sink's latency at 20 ms; on a player's desktop
// nothing may ask for less than the game's own stream, so two runs are recorded asking for
// 500 ms, which lets the server read ahead as far as the stream allows.
TEST(DemoAudio, StreamsOneAfterAnotherOnOneDaemonAreHeardWhole) {
    ScratchDir dir;
    audiotest::PulseDaemon daemon(dir.path / "pulse", {{"game", "Game_Output"}});
    ASSERT_TRUE(daemon.start());
    struct Case {
        const char* mode;
        const char* margin;
        int recorded_ms;
    } cases[] = {
        {"audio-stream-alone", "30", 20},  {"audio-stream-alone", "30", 20},
        {"audio-stream-alone", "30", 20},  {"audio-stream-polled", "30", 20},
        {"audio-stream-alone", "30", 500}, {"audio-stream-polled", "200", 500},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + ", margin " + c.margin + " ms, recorded at " +
                     std::to_string(c.recorded_ms) + " ms, run " + std::to_string(++run));
        const std::filesystem::path raw = dir.path / ("tone" + std::to_string(run) + ".raw");
        const std::string log = play_on(
            daemon, dir.path / ("run" + std::to_string(run)), raw,
            {std::string("DEMO_MODE=") + c.mode, std::string("ZELK_AUDIO_OUT_LATENCY_MS=") + c.margin},
            c.recorded_ms);
        ASSERT_NE(log.find("guest: demo: audio-stream: every buffer back, 96000 frames played"),
                  std::string::npos)
            << log;
        const Heard h = hear(raw);
        std::printf("%s, margin %s ms, recorded at %d ms: %s\n", c.mode, c.margin, c.recorded_ms,
                    describe(h).c_str());
        EXPECT_NEAR(h.tone_seconds, 2.0, 0.1) << describe(h);
        EXPECT_EQ(h.holes, 0) << describe(h);
        EXPECT_NEAR(h.tone_db, 0.0, 0.5) << describe(h);
        // The server said it played out what it held before the sink closed.
        EXPECT_EQ(log.find("did not say within 2 s that it played out"), std::string::npos) << log;
        // A buffer comes back once it is heard (the release margin before), so the server never
        // holds more than the game's 4 buffers out (19,200 frames) and the margin: more is sound
        // handed back long before it was played.
        const std::regex summary(
            R"(audio: sink pulse: written ([0-9]+), [^\n]* queue [0-9]+\.\.([0-9]+) frames)");
        std::smatch m; // the last summary: the sink's close at the end of the run
        for (auto it = std::sregex_iterator(log.begin(), log.end(), summary); it != std::sregex_iterator();
             ++it)
            m = *it;
        ASSERT_FALSE(m.empty()) << log;
        std::printf("  the sink's summary: written %s, queue at most %s frames\n", m[1].str().c_str(),
                    m[2].str().c_str());
        EXPECT_EQ(m[1], "96000");
        EXPECT_LE(std::stoll(m[2]), 4 * 4800 + 48 * std::stoll(c.margin)) << m[0];
    }
}

// The stream beside a running renderer whose 1 kHz voice plays before, during and after it (a
// game's music through one path, its effects through the other): the two are mixed, so every
// block of the tone's span holds both, each at its own level, whichever writer opened the sink
// and with the renderer's device in 2 or 6 channels. sox's band-filtered levels agree.
TEST(DemoAudio, AStreamBesideTheRendererIsMixedWithItEachAtItsOwnLevel) {
    ScratchDir dir;
    audiotest::PulseDaemon daemon(dir.path / "pulse", {{"game", "Game_Output"}});
    ASSERT_TRUE(daemon.start());
    int run = 0;
    for (const char* channels : {"2", "6"}) {
        SCOPED_TRACE(std::string("[audio] channels = ") + channels);
        const std::filesystem::path raw = dir.path / ("mix" + std::to_string(++run) + ".raw");
        const std::string log =
            play_on(daemon, dir.path / ("run" + std::to_string(run)), raw,
                    {"DEMO_MODE=audio-stream", std::string("ZELK_AUDIO_CHANNELS=") + channels});
        ASSERT_NE(
            log.find("guest: demo: audio-stream: every buffer back, 96000 frames played, beside a renderer"),
            std::string::npos)
            << log;
        const Heard h = hear(raw);
        const double sox_tone = sox_band_db(raw, h, "-n 4096 300-600", 16000),
                     sox_voice = sox_band_db(raw, h, "-n 4096 800-1300", 8192);
        std::printf("channels %s: %s; sox: tone %+.2f dB, voice %+.2f dB\n", channels, describe(h).c_str(),
                    sox_tone, sox_voice);
        EXPECT_NEAR(h.tone_seconds, 2.0, 0.1) << describe(h);
        EXPECT_EQ(h.holes, 0) << describe(h);
        EXPECT_NEAR(h.tone_db, 0.0, 0.5) << describe(h);
        // The renderer is one writer among two: a stall of its thread may cost it a block.
        EXPECT_GT(h.both_in_span, 0.9) << describe(h);
        EXPECT_NEAR(h.voice_db, 0.0, 0.5) << describe(h);
        EXPECT_NEAR(sox_tone, 0.0, 0.5);
        EXPECT_NEAR(sox_voice, 0.0, 0.5);
    }
}

// A game's stereo stream played and closed, then a six-channel one, through the real start with
// the demo's `[audio] sink = paced` and `wav_dump = out.wav`: alone, each stream opens the sink
// in its own format, so out.wav holds only the stereo stream's frames and out.1.wav begins with
// the six channels as the game wrote them (channel c at (c + 1) / 6 of the tone: a fold shows).
TEST(DemoAudio, ASixChannelStreamAfterAStereoOneBeginsTheSecondWavCopy) {
    ScratchDir dir;
    copy_demo_run(dir.path);
    const std::filesystem::path ini = dir.path / "Tervalis.ini";
    write_file(ini.string(), std::regex_replace(read_file(ini.string()), std::regex("wav_dump = .*"),
                                                "wav_dump = out.wav"));
    ChildResult r = run_child(
        DEMO_TITLE, {"--headless"}, dir.path.string(),
        {"DEMO_MODE=audio-stream-formats", "ZELK_AUDIO_SINK", "ZELK_AUDIO_WAV_DUMP", "ZELK_AUDIO_CHANNELS"});
    const std::string log = read_file(dir / "zelk.log");
    ASSERT_EQ(r.code, 0) << r.err << "\n" << log;
    ASSERT_NE(log.find("guest: demo: audio-stream: every buffer back, 33600 frames played"),
              std::string::npos)
        << log;
    auto soxi = [](const char* flag, const std::filesystem::path& p) {
        return qorn_test::run(std::string("soxi ") + flag + " '" + p.string() + "' 2>&1");
    };
    EXPECT_EQ(soxi("-c", dir.path / "out.wav"), "2\n");
    EXPECT_EQ(soxi("-s", dir.path / "out.wav"), "24000\n");
    ASSERT_TRUE(std::filesystem::exists(dir.path / "out.1.wav")) << log;
    EXPECT_EQ(soxi("-c", dir.path / "out.1.wav"), "6\n");
    EXPECT_EQ(soxi("-s", dir.path / "out.1.wav"), "9600\n");
    // sox reads the six channels back as written: channel c is (c + 1) / 6 of channel 6.
    const std::filesystem::path raw = dir.path / "six.raw";
    qorn_test::run("sox '" + (dir.path / "out.1.wav").string() + "' -t raw -e signed -b 16 '" + raw.string() +
                   "'");
    std::ifstream in(raw, std::ios::binary);
    uint32_t frames = 0, loud = 0;
    for (int16_t f[6]; in.read(reinterpret_cast<char*>(f), sizeof f); ++frames) {
        loud += std::abs(f[5]) > 8000;
        for (int c = 0; c < 5; ++c)
            ASSERT_NEAR(f[c] * 6.0, f[5] * (c + 1.0), 6.0) << "frame " << frames << ", channel " << c + 1;
    }
    EXPECT_EQ(frames, 9600u);
    EXPECT_GT(loud, 9600u / 3); // the tone, not silence
}
