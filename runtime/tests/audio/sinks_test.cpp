// The host sinks without a device: the paced clock (injected), the WAV tee checked with sox and
// Python's own wave module, the choice of the sink from the settings, the statistics line and
// gauges, the output volume and boost.
#include "audio_test_sinks.h"

#include "audio/audio_sink.h"
#include "audio/output_settings.h"
#include "audio/sink_stats.h"
#include "core/config.h"
#include "hid/focus_mute.h"
#include "support/gauges.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace audio = zelk::audio;
namespace fs = std::filesystem;
using qorn_test::LogCapture;

namespace {

// A file that cannot be opened gives an empty vector, not an error, so callers assert the size
// before they index into the bytes.
std::vector<uint8_t> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// Reads a little-endian word without a bounds check: `at + 3` must lie inside `b`. The top byte is
// widened to unsigned before its shift, because a byte promotes to int and a value of 0x80 or more
// shifted by 24 would reach the sign bit.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
// Quotes a path for the shell, so spaces in a scratch directory do not split the argument. The
// path itself must not contain a single quote.
std::string q(const fs::path& p) {
    return "'" + p.string() + "'";
}
// Drops the newline that command-line tools print after their answer, so the output can be
// compared with a bare value. Leading and inner blanks stay.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

} // namespace

// The limit is 0.12 s: at 48000 Hz that is 5760 frames. Of 10000 frames offered, 5760 are accepted
// and 4240 dropped, while `frames_written` counts everything offered. Time moves only when the
// test advances `clock.now`, in nanoseconds, so the numbers are exact.
TEST(PacedSink, TakesAtMostATenthAndAHalfOfASecondAheadAndLogsOneUnderrunPerDrySpell) {
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    audiotest::ManualClock clock;
    audio::AudioSinkPtr sink = audio::make_paced_sink(0, clock.fn());
    ASSERT_TRUE(sink->open(48000, 2));
    std::vector<int16_t> samples(20000, 0);
    EXPECT_EQ(sink->write(samples.data(), 10000), 5760u);
    audio::AudioSinkStats s;
    sink->stats(s);
    EXPECT_EQ(s.frames_written, 10000u);
    EXPECT_EQ(s.frames_accepted, 5760u);
    EXPECT_EQ(s.frames_dropped, 4240u);
    clock.now += 60000000; // half of it played
    EXPECT_EQ(sink->queued_frames(), 2880u);
    // 60 ms and 61 ms make 121 ms, one past the 120 ms that were queued, so the queue is dry. The
    // second read of the empty queue must not count another underrun.
    clock.now += 61000000;
    EXPECT_EQ(sink->queued_frames(), 0u);
    EXPECT_EQ(sink->queued_frames(), 0u);
    sink->stats(s);
    EXPECT_EQ(s.underruns, 1u);
    EXPECT_EQ(log.count("paced sink: underrun #1, 0.12 s after the first frame (5760 frames written)"), 1u);
    EXPECT_EQ(log.count("paced sink: underrun #"), 1u);
    // A new write ends the spell; the next dry spell counts again.
    EXPECT_EQ(sink->write(samples.data(), 100), 100u);
    // 100 frames last about 2.1 ms, so 10 ms later the sink is dry again. This time `stats` is
    // called without `queued_frames` before it, so it has to notice the underrun itself.
    clock.now += 10000000;
    sink->stats(s);
    EXPECT_EQ(s.underruns, 2u);
}

// In 50 ms a clock without drift plays 2400 of the 5760 frames. At +1000 ppm it plays 2402.4,
// leaving 3357.6, and at -1000 ppm 2397.6, leaving 3362.4. The expected values are these
// remainders with the fraction dropped.
TEST(PacedSink, DriftScalesThePlayClock) {
    struct Case {
        double ppm;
        uint32_t queued_after_50ms;
    } cases[] = {{0, 5760 - 2400}, {1000, 3357}, {-1000, 3362}};
    for (const Case& c : cases) {
        audiotest::ManualClock clock;
        audio::AudioSinkPtr sink = audio::make_paced_sink(c.ppm, clock.fn());
        sink->open(48000, 2);
        std::vector<int16_t> samples(11520, 0);
        ASSERT_EQ(sink->write(samples.data(), 5760), 5760u);
        clock.now += 50000000;
        EXPECT_EQ(sink->queued_frames(), c.queued_after_50ms) << c.ppm;
    }
}

TEST(PacedSink, OpenWithFourChannelsFailsYetPlaysAtTheStoredRate) {
    audiotest::ManualClock clock;
    audio::AudioSinkPtr sink = audio::make_paced_sink(0, clock.fn());
    // The refusal does not stop the write below: all 1000 frames are accepted, since they stay
    // under the 5760 that 48000 Hz allows ahead.
    EXPECT_FALSE(sink->open(48000, 4));
    std::vector<int16_t> samples(4000, 0);
    EXPECT_EQ(sink->write(samples.data(), 1000), 1000u);
    EXPECT_TRUE(sink->has_clock());
}

// One second of generated stereo through paced + tee: the file is what sox and Python read
// back, byte for byte; a second format starts out.1.wav with the extensible header.
TEST(WavTee, OneSecondOfStereoReadsBackExactlyAndASecondFormatStartsANewFile) {
    const fs::path dir = qorn_test::scratch_dir("wavtee_");
    const fs::path wav = dir / "out.wav";
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    audiotest::ManualClock clock;
    std::vector<int16_t> input = audiotest::tone(997, 12000, 48000, 2, 48000);
    // The index passes 32767 and wraps in the cast, for example 32768 becomes -32768. Only the
    // difference from the other channel matters: swapped or duplicated channels would then fail
    // the byte comparison.
    for (size_t i = 0; i < input.size(); i += 2)
        input[i + 1] = static_cast<int16_t>(i); // the two channels differ
    {
        audio::AudioSinkPtr tee =
            audio::make_wav_tee_sink(audio::make_paced_sink(0, clock.fn()), wav.string());
        EXPECT_STREQ(tee->name(), "paced+wav");
        ASSERT_TRUE(tee->open(48000, 2));
        // Each turn writes 480 frames, 10 ms of sound, and moves the clock by the same 10 ms. The
        // paced sink therefore never fills up, and 100 turns deliver the whole second.
        for (uint32_t at = 0; at < 48000; at += 480) {
            tee->write(input.data() + size_t(at) * 2, 480);
            clock.now += 10000000;
        }
        audio::AudioSinkStats s;
        tee->stats(s);
        EXPECT_EQ(s.frames_written, 48000u);
        tee->close();
        // 100 frames of six 16-bit samples are 1200 bytes, the data size expected in the second
        // file. The same tee is reopened, so the change of format alone has to start that file.
        std::vector<int16_t> six(6 * 100, 7);
        ASSERT_TRUE(tee->open(48000, 6));
        tee->write(six.data(), 100);
        tee->close();
    }
    EXPECT_TRUE(log.has("wav_dump: writing " + wav.string() + " (48000 Hz, 2 channels)"));

    const std::vector<uint8_t> bytes = file_bytes(wav);
    // 48000 frames of two 16-bit samples are 192000 bytes after a 44-byte header. Checking the
    // size first also makes the reads at offsets 4 and 40 valid. The RIFF size leaves out its own
    // first 8 bytes, hence 36 more than the data size.
    ASSERT_EQ(bytes.size(), 44u + 192000u);
    EXPECT_EQ(le32(bytes, 4), 192000u + 36u);
    EXPECT_EQ(le32(bytes, 40), 192000u);
    EXPECT_EQ(trim(qorn_test::run("soxi -r " + q(wav))), "48000");
    EXPECT_EQ(trim(qorn_test::run("soxi -c " + q(wav))), "2");
    EXPECT_EQ(trim(qorn_test::run("soxi -s " + q(wav))), "48000");
    {
        // The inner scope closes the stream, so the samples are on disk before `cmp` and Python
        // open the file.
        std::ofstream raw(dir / "in.raw", std::ios::binary);
        raw.write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size() * 2));
    }
    int status = -1;
    // A pipeline reports the status of its last command, here `cmp`, which returns 0 only for
    // identical streams. If sox fails, its output is short and `cmp` reports the difference.
    // Starting `status` at -1 keeps a status that was never set from passing.
    qorn_test::run("sox " + q(wav) + " -t raw - | cmp - " + q(dir / "in.raw"), &status);
    EXPECT_EQ(status, 0);
    // A second reader independent of sox: it checks the header fields as well as the sample bytes,
    // and prints them on one line for a single comparison.
    const std::string py = qorn_test::run(
        "python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); print(w.getnchannels(), w.getsampwidth(), "
        "w.getframerate(), w.getnframes(), w.readframes(w.getnframes())==open(sys.argv[2],'rb').read())\" " +
        q(wav) + " " + q(dir / "in.raw"));
    EXPECT_EQ(trim(py), "2 2 48000 48000 True");

    // The extensible header: Python's wave of this Debian reads plain PCM only, so its fields
    // are read with struct; sox reads the whole file.
    const fs::path second = dir / "out.1.wav";
    const std::vector<uint8_t> six = file_bytes(second);
    ASSERT_EQ(six.size(), 68u + 1200u);
    const std::string fields =
        qorn_test::run("python3 -c \"import struct,sys; b=open(sys.argv[1],'rb').read(); "
                       "print(b[:4], struct.unpack('<I',b[4:8])[0], b[8:16], "
                       "struct.unpack('<IHHIIHHHHI',b[16:44]), b[44:60].hex(), "
                       "b[60:64], struct.unpack('<I',b[64:68])[0])\" " +
                       q(second));
    // 1260 is the file size of 1268 less 8. 65534 marks the extensible format, whose chunk is 40
    // bytes instead of 16. A frame has 12 bytes, so a second has 48000 * 12 = 576000, and the mask
    // 63 sets one bit for each of the six channels. The data size sits at offset 64, which puts
    // the first sample at 68.
    EXPECT_EQ(trim(fields), "b'RIFF' 1260 b'WAVEfmt ' (40, 65534, 6, 48000, 576000, 12, 16, 22, 16, 63) "
                            "0100000000001000800000aa00389b71 b'data' 1200");
    EXPECT_EQ(trim(qorn_test::run("soxi -c " + q(second))), "6");
    EXPECT_EQ(trim(qorn_test::run("soxi -s " + q(second))), "100");
}

// Number 0 leaves the path as it is. Otherwise the number goes before the last dot, but only a dot
// in the file name counts: in `dir\a.b\dump` the dot belongs to a directory, so the number is
// appended at the end. Both slash directions separate directories.
TEST(WavTee, DumpPathsCountBeforeTheExtension) {
    struct Case {
        const char* path;
        uint32_t n;
        const char* expected;
    } cases[] = {{"out.wav", 0, "out.wav"},
                 {"out.wav", 1, "out.1.wav"},
                 {"dir/a.b/out.wav", 2, "dir/a.b/out.2.wav"},
                 {"dir\\a.b\\dump", 3, "dir\\a.b\\dump.3"},
                 {"noext", 1, "noext.1"}};
    for (const Case& c : cases)
        EXPECT_EQ(audio::wav_dump_path(c.path, c.n), c.expected) << c.path;
}

TEST(WavTee, AFileThatCannotBeCreatedIsLoggedAndSoundStillFlows) {
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    // The test keeps its own pointer to the inner sink, to see after the close that the write was
    // passed on although no file exists.
    auto rec = std::make_shared<audiotest::RecordingSink>();
    audio::AudioSinkPtr tee = audio::make_wav_tee_sink(rec, "/nonexistent-dir/x.wav");
    tee->open(48000, 2);
    std::vector<int16_t> s(960, 1);
    EXPECT_EQ(tee->write(s.data(), 480), 480u);
    tee->close();
    EXPECT_TRUE(log.has("wav_dump: cannot create /nonexistent-dir/x.wav"));
    EXPECT_EQ(rec->writes.size(), 1u);
}

// The choice, one case a process (each test case runs in its own process).
struct ChoiceCase {
    // The value of the sink setting, not necessarily the sink that results.
    const char* sink;
    // A file name inside the scratch directory; when empty, the dump setting is left alone and no
    // tee is expected.
    const char* wav;
    // The name of the sink after fallback and tee have been applied.
    const char* name;
    const char* warning; // empty: no warning from the choice
};
class SinkChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(SinkChoice, MakesTheNamedSink) {
    const ChoiceCase& c = GetParam();
    const fs::path dir = qorn_test::scratch_dir("choice_");
    // The settings have to be in place before the first `host_audio_sink` call, because that call
    // makes the choice and later calls return the same object.
    zelk::platform::set_env("ZELK_AUDIO_SINK", c.sink);
    zelk::platform::set_env("ZELK_AUDIO_STATS_INTERVAL", "0");
    // Points PulseAudio at a socket that does not exist, so the fallback cases give the same
    // result on a machine with a running sound server.
    setenv("PULSE_SERVER", ("unix:" + (dir / "no-server").string()).c_str(), 1);
    if (*c.wav) zelk::platform::set_env("ZELK_AUDIO_WAV_DUMP", (dir / c.wav).string().c_str());
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    // Asking for statistics or the current sink must not create one: before the choice they answer
    // with a text, zeros and null.
    EXPECT_EQ(audio::current_sink_stats_line(), "no audio sink");
    EXPECT_EQ(audio::current_sink_stats().frames_written, 0u);
    EXPECT_EQ(audio::current_host_sink(), nullptr);
    audio::AudioSinkPtr sink = audio::host_audio_sink();
    EXPECT_STREQ(sink->name(), c.name);
    EXPECT_EQ(audio::host_audio_sink(), sink);
    EXPECT_TRUE(log.has(std::string("host audio sink: ") + c.name));
    const std::vector<std::string> warnings = log.lines("audio");
    if (*c.warning)
        EXPECT_TRUE(log.has(c.warning, "audio")) << log.text();
    else
        EXPECT_FALSE(log.has("using the null sink")) << log.text();
    // An interval of 0 keeps the statistics thread from running, even though a sink exists now.
    EXPECT_FALSE(audio::sink_stats_running());
}
// Sink names are case-sensitive: `XAudio2` is rejected as unknown, while `xaudio2` is a valid name
// and ends in the null sink only because PulseAudio cannot be reached.
INSTANTIATE_TEST_SUITE_P(
    Settings, SinkChoice,
    ::testing::Values(
        ChoiceCase{"null", "", "null", ""}, ChoiceCase{"paced", "", "paced", ""},
        ChoiceCase{"paced", "d.wav", "paced+wav", ""},
        ChoiceCase{"XAudio2", "", "null",
                   "[audio] sink = XAudio2 is not a sink name (auto, pulse, xaudio2, paced, null): using the "
                   "null sink"},
        ChoiceCase{"auto", "", "null", "PulseAudio is not available: using the null sink (no sound)"},
        ChoiceCase{"pulse", "", "null", "PulseAudio is not available: using the null sink (no sound)"},
        ChoiceCase{"xaudio2", "", "null", "PulseAudio is not available: using the null sink (no sound)"}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) {
        // Test names have to be unique within the suite, and two cases use `paced`; the suffix
        // tells them apart.
        return std::string(info.param.sink) + (*info.param.wav ? "_wav" : "");
    });

TEST(SinkStats, FormatsTheLineAndANullNameAsAQuestionMark) {
    // Distinct values show which field lands where. The sixth and seventh are printed in reverse,
    // so the seventh is the low end of the queue range.
    audio::AudioSinkStats s{1, 2, 3, 4, 5, 6, 7, 48000};
    EXPECT_EQ(
        audio::format_sink_stats(nullptr, s),
        "sink ?: written 1, accepted 2, dropped 3, underruns 4, queued peak 5 buffers, queue 7..6 frames");
    // A line that grows too long is cut at 255 characters.
    EXPECT_EQ(audio::format_sink_stats(std::string(300, 'n').c_str(), s).size(), 255u);
}

TEST(SinkStats, TheThreadReportsASteadyQueueAndTheGaugesReadTheSink) {
    zelk::platform::set_env("ZELK_AUDIO_STATS_INTERVAL", "0.2");
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    EXPECT_EQ(qorn_test::gauge("audio.sink_frames_written"), 0);
    auto rec = std::make_shared<audiotest::RecordingSink>();
    // 2400 frames at 48000 Hz are the 50.0 ms expected below. The value never changes, so the low
    // and high ends equal the average.
    rec->queued = 2400;
    ASSERT_TRUE(audio::install_host_audio_sink(rec));
    // The first installed sink stays: a second one is refused, and the gauges below still read
    // `rec`.
    EXPECT_FALSE(audio::install_host_audio_sink(std::make_shared<audiotest::RecordingSink>()));
    EXPECT_EQ(audio::sink_stats_interval_ns(), 200000000);
    rec->open(48000, 2);
    std::vector<int16_t> s(960, 0);
    rec->write(s.data(), 480);
    EXPECT_EQ(qorn_test::gauge("audio.sink_frames_written"), 480);
    EXPECT_EQ(qorn_test::gauge("audio.sink_frames_accepted"), 480);
    EXPECT_EQ(qorn_test::gauge("audio.underruns"), 0);
    // The line comes one interval after the thread started; wait for it, bounded.
    const std::string line =
        "sink recording: queue avg 50.0 ms (50.0..50.0 ms), underruns +0 (0), dropped +0";
    // Waits at most 500 * 10 ms = 5 s for a line due after 0.2 s, which leaves room for a slow
    // machine.
    for (int i = 0; i < 500 && !log.has(line); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(log.has(line)) << log.text();
}

TEST(OutputSettings, VolumeFromTheSettingsIsClampedOnItsFirstRead) {
    struct Case {
        const char* value;
        float expected;
    } cases[] = {{"3", 2.0f}, {"-0.5", 0.0f}, {"words", 1.0f}, {"0.25", 0.25f}};
    // The range is 0 to 2, and text that is not a number gives the default of 1. `to_string`
    // prints six decimals on both sides, so 3 becomes `volume=2.000000`. A child that fails to
    // start prints nothing and fails the search.
    for (const Case& c : cases) {
        // The volume is read once a process: each case runs in a child.
        const std::string out = qorn_test::run(std::string("ZELK_AUDIO_VOLUME='") + c.value + "' '" +
                                               ::testing::internal::GetArgvs()[0] +
                                               "' --gtest_filter=OutputSettings.PrintsTheVolume 2>/dev/null");
        EXPECT_NE(out.find("volume=" + std::to_string(c.expected)), std::string::npos) << c.value << "\n"
                                                                                       << out;
    }
}

// Checks nothing itself: the test above runs it in a child process and searches its output for
// this line.
TEST(OutputSettings, PrintsTheVolume) {
    std::printf("volume=%s\n", std::to_string(audio::master_volume()).c_str());
}

TEST(OutputSettings, SetVolumeClampsIgnoresNaNAndMutingSilences) {
    audio::set_audio_volume(1.5f); // before any read: wins over the setting
    EXPECT_FLOAT_EQ(audio::master_volume(), 1.5f);
    // NaN fails every comparison, so a plain clamp might let it through; the previous volume has
    // to survive.
    audio::set_audio_volume(NAN);
    EXPECT_FLOAT_EQ(audio::master_volume(), 1.5f);
    audio::set_audio_volume(7.0f);
    EXPECT_FLOAT_EQ(audio::output_volume(), 2.0f);
    // Muting affects `output_volume`. The flag is shared by the whole process, so it is reset
    // afterwards.
    zelk::hid::audio_muted_unfocused().store(true);
    EXPECT_FLOAT_EQ(audio::output_volume(), 0.0f);
    zelk::hid::audio_muted_unfocused().store(false);
}

TEST(OutputSettings, DeviceChoiceIsWrittenInMemoryOnceAndTheEnvironmentWins) {
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    audio::apply_audio_settings({1.0, "Desk"});
    // Applying the same device again must not log a second change.
    audio::apply_audio_settings({1.0, "Desk"});
    EXPECT_EQ(zelk::get_string("audio", "device", "default"), "Desk");
    EXPECT_EQ(log.count("audio output device: Desk (the sink opens it within a second)"), 1u);
    // With the variable set, reads return `Env` whatever is applied, and the change that has no
    // effect is not announced either.
    zelk::platform::set_env("ZELK_AUDIO_DEVICE", "Env");
    audio::apply_audio_settings({1.0, "Other"});
    EXPECT_EQ(zelk::get_string("audio", "device", "default"), "Env");
    EXPECT_EQ(log.count("audio output device: Other"), 0u);
}

TEST(OutputSettings, RowIndexOfADeviceTheHostNoLongerHas) {
    // With no server to reach, no device is listed. The empty name and `default` still mean row 0,
    // while an unknown name gets 0xFFFFFFFF, so it cannot be mistaken for the default row.
    setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    EXPECT_EQ(audio::output_device_row_index({1.0, ""}), 0u);
    EXPECT_EQ(audio::output_device_row_index({1.0, "default"}), 0u);
    EXPECT_EQ(audio::output_device_row_index({1.0, "Gone Speakers"}), 0xFFFFFFFFu);
}

TEST(OutputBoost, UnityAndBelowLeaveSamplesAndAboveLimitsTowardThirtyTwoThousand) {
    struct Case {
        float gain;
        int16_t in;
        int frames;
        int16_t last_out;
        // Bounds for the smoothed gain at the end. For a loud input it is the limit divided by the
        // peak: 32000 / 30000 = 1.0667, and 32000 / 32768 = 0.9766, which is below 1 although a
        // boost of 3 was asked for.
        float gain_after_min, gain_after_max;
    } cases[] = {
        {1.0f, 20000, 10, 20000, 1.0f, 1.0f},          // unity: voice volume does it
        {0.5f, 20000, 10, 20000, 1.0f, 1.0f},          // below: samples unchanged
        {2.0f, 1000, 48000, 2000, 1.98f, 2.0f},        // quiet: the gain settles at 2 within a second
        {1.5f, 30000, 48000, 32000, 1.065f, 1.067f},   // loud: limited to 32000
        {3.0f, -32768, 48000, -32000, 0.976f, 0.977f}, // -32768 has magnitude 32768
    };
    for (const Case& c : cases) {
        std::vector<int16_t> s(size_t(c.frames) * 2, c.in);
        // The gain is state that the caller keeps between calls: it is passed by reference and
        // updated. 48000 frames are one second, ten times the 100 ms release, so it has time to
        // settle.
        float boost = 1.0f;
        audio::apply_output_boost(s.data(), c.frames, 2, c.gain, 48000, boost);
        // Single-precision steps of a 100 ms release settle a little short of the target.
        EXPECT_NEAR(s.back(), c.last_out, 40) << c.gain << " " << c.in;
        EXPECT_GE(boost, c.gain_after_min) << c.gain;
        EXPECT_LE(boost, c.gain_after_max) << c.gain;
        // Checks every sample, not just the settled end, so an overshoot while the gain moves is
        // caught too. Without a boost the input may keep its full range.
        for (int16_t v : s)
            EXPECT_LE(std::abs(int(v)), c.gain > 1.0f ? 32000 : 32768);
    }
    // The gain never rises above the limit at once: a loud frame after quiet ones drops it.
    float boost = 2.0f;
    int16_t frame[2] = {30000, -30000};
    audio::apply_output_boost(frame, 1, 2, 2.0f, 48000, boost);
    EXPECT_EQ(frame[0], 32000);
    EXPECT_EQ(frame[1], -32000);
}
