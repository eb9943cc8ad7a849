// The demo title's audio part run whole through real IPC: its stream plays into the paced sink
// with a WAV copy. The copy holds the guest's ramp byte for byte and in order, sox finds the
// 440 Hz tone after it, and the end-of-run summary names the sink.
#include "../app/entry_test_support.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

using namespace entry_test;
namespace fs = std::filesystem;

TEST(DemoAudio, TheWavCopyHoldsTheRampThenTheToneAndTheSummaryNamesTheSink) {
    ScratchDir dir;
    for (const char* part : {"Tervalis.ini", "exefs", "romfs"})
        fs::copy(fs::path(DEMO_RUN_DIR) / part, dir.path / part, fs::copy_options::recursive);
    ChildResult r = run_child(DEMO_TITLE, {"--headless"}, dir.path.string(), {"DEMO_MODE", "ZELK_AUDIO_SINK", "ZELK_AUDIO_WAV_DUMP"});
    const std::string log = read_file(dir / "zelk.log");
    ASSERT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_NE(log.find("guest: demo: audio: audout:u opened DeviceOut at 48000 Hz, 2 channels; 4 ramp and 20 tone"),
              std::string::npos);
    EXPECT_NE(log.find("audio: sink paced+wav: written 11520, "), std::string::npos) << log;
    // The renderer part after it: 200 rounds on its frame event.
    EXPECT_NE(log.find("guest: demo: renderer: audren:u sized the REV11 work buffer 0x5000, opened renderer on its "
                       "transfer memory; the pool attached (state 5), no error entries; 200 rounds on the frame event"),
              std::string::npos);
    EXPECT_NE(log.find("the device service lists 3 names, active AudioTvOutput"), std::string::npos);

    const std::string wav = dir / "demo_audio.wav";
    const std::string bytes = read_file(wav);
    ASSERT_EQ(bytes.size(), 44u + 11520u * 4u);
    // The ramp: frame f is (f, -f), 4 buffers of 480 frames, in append order.
    for (int f = 0; f < 4 * 480; ++f) {
        int16_t s[2];
        std::memcpy(s, bytes.data() + 44 + 4 * f, 4);
        ASSERT_EQ(s[0], f) << "frame " << f;
        ASSERT_EQ(s[1], -f) << "frame " << f;
    }
    const std::string stat = qorn_test::run("sox '" + wav + "' -n trim 1920s remix 1 stat 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(stat, m, std::regex(R"(Rough\s+frequency:\s+([0-9]+))"))) << stat;
    EXPECT_NEAR(std::stoi(m[1]), 440, 9);
    EXPECT_EQ(qorn_test::run("soxi -r '" + wav + "'"), "48000\n");
}
