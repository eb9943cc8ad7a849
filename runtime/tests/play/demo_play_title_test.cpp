// The demo title's frame loop under the runs that drive it: a self-test plan of 60 frames and a
// harness script through every tab of the settings window (in a window on Xvfb, driven by the
// virtual pad) run on the demo's loop until they end the run; a deterministic run of the demo
// ends by itself and gives the same state hash twice, and one the game ends with a failing code
// is a failed run. In a window the demo presents from its first frame on, before its areas begin.
#include "../app/entry_test_support.h"
#include "support/run_command.h"
#include "xvfb_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace entry_test;

namespace {

std::string result_field(const std::filesystem::path& result, const char* field) {
    return qorn_test::run(
        "python3 -c \"import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])\" '" +
        result.string() + "' " + field);
}

} // namespace

TEST(DemoFrameLoop, SelfTestPlanOf60FramesRunsOnTheDemosFrameLoop) {
    ScratchDir dir;
    const auto [r, log] =
        run_demo_title(dir, {"DEMO_MODE", "ZELK_PLAY_SELFTEST=wait:30,report:half,wait:30,report:end,pass"});
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_NE(log.find("demo: play: a self-test plan or a harness script runs: the frame loop goes on"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("play: selftest: report end: mode windowed"), std::string::npos) << log;
    EXPECT_NE(log.find("play: selftest PASS"), std::string::npos) << log;
}

TEST(DemoFrameLoop, SettingsTourShowsEveryTabOfTheSettingsWindow) {
    xvfb::Session x("1920x1080x24");
    ASSERT_TRUE(x.ok());
    ScratchDir dir;
    copy_demo_run(dir.path, {"Tervalis.ini", "exefs", "romfs", "shader_cache/spirv", "settings_tour.txt"});
    const ChildResult r = run_child(DEMO_TITLE, {}, dir.path.string(),
                                    {"DEMO_MODE", "ZELK_TEST_REPLAY=", "ZELK_TEST_SCRIPT=settings_tour.txt"});
    const std::string log = read_file(dir / "zelk.log");
    ASSERT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_NE(log.find("overlay: overlay shown"), std::string::npos) << log;
    const std::filesystem::path out = dir.path / "testout";
    EXPECT_EQ(result_field(out / "result.json", "shots"),
              "['window_1_display.png', 'window_2_graphics.png', 'window_3_frame_rate.png', "
              "'window_4_audio.png', 'window_5_controls.png', 'window_6_game.png', 'window_7_debug.png']\n");
    EXPECT_EQ(result_field(out / "result.json", "missing_shots"), "[]\n");
    // Each tab draws a page of its own: no two screenshots alike.
    const std::string distinct = qorn_test::run(
        "cd '" + (out / "shots").string() + "' && sha256sum window_*.png | cut -d' ' -f1 | sort -u | wc -l");
    EXPECT_EQ(distinct, "7\n");
}

TEST(DemoFrameLoop, AWindowShowsTheDemosPictureBeforeItsAreasBegin) {
    xvfb::Session x("1920x1080x24");
    ASSERT_TRUE(x.ok());
    ScratchDir dir;
    copy_demo_run(dir.path);
    const ChildResult r = run_child(DEMO_TITLE, {}, dir.path.string(), {"DEMO_MODE"});
    const std::string log = read_file(dir / "zelk.log");
    ASSERT_EQ(r.code, 0) << r.err << "\n" << log;
    // The presenter's first frame is out before the first area after the kernel's says anything.
    const size_t first = log.find("guest: demo: frames: the first frame is presented");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_LT(first, log.find("guest: demo: ipc: ")) << log;
    unsigned frames = 0;
    const size_t count = log.find("guest: demo: frames: ", first + 1);
    ASSERT_NE(count, std::string::npos) << log;
    ASSERT_EQ(std::sscanf(log.c_str() + count,
                          "guest: demo: frames: %u frames presented while the areas worked", &frames),
              1)
        << log.substr(count, 200);
    EXPECT_GT(frames, 1u);
}

TEST(DemoFrameLoop, DeterministicRunEndsByItselfWithTheSameStateHashTwice) {
    std::string hashes[2];
    for (std::string& hash : hashes) {
        ScratchDir dir;
        // The hash covers the demo's main module, frame by frame.
        const auto [r, log] = run_demo_title(
            dir, {"DEMO_MODE", "ZELK_TEST_DETERMINISTIC=1", "ZELK_TEST_HASH_REGIONS=module:main"});
        ASSERT_EQ(r.code, 0) << r.err << "\n" << log;
        EXPECT_NE(log.find("demo: every check held"), std::string::npos) << log;
        EXPECT_EQ(log.find("demo: frames:"), std::string::npos) << "no presenter without a window";
        const std::filesystem::path result = dir.path / "testout" / "result.json";
        EXPECT_EQ(result_field(result, "deterministic"), "True\n");
        EXPECT_EQ(result_field(result, "frames"), "12\n");
        EXPECT_EQ(result_field(result, "verdict"), "pass\n");
        EXPECT_EQ(result_field(result, "exit_code"), "0\n");
        hash = result_field(result, "final_hash");
    }
    EXPECT_EQ(hashes[0], hashes[1]);
}

// A run that the game ends by itself carries the process's exit code into the result file:
// without the replay nobody presses A and the demo's input check ends it with 95, a "fail". A
// scripted run keeps its own verdict: one the game outruns is the shut-down's "error", one whose
// script passes first ends with the script's pass.
TEST(DemoFrameLoop, AGameThatEndsByItselfWithAFailingCodeFailsTheRun) {
    struct Case {
        const char* name;
        const char* script; // the script file's text; null: no script
        int code;           // the process's exit code
        const char* verdict;
        const char* result_code;
    };
    static constexpr Case kCases[] = {
        {"no script", nullptr, 95, "fail", "95"},
        {"a script the game outruns", "@timeout 0\n@frame 100000000\n", 95, "error", "6"},
        {"a script that passes first", "@frame 2\n@pass\n", 0, "pass", "0"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::vector<std::string> env = {"DEMO_MODE", "ZELK_TEST_DETERMINISTIC=1",
                                        "ZELK_TEST_FRAME_SOURCE=svc:2", "ZELK_TEST_REPLAY="};
        if (c.script) {
            write_file(dir / "script.txt", c.script);
            env.push_back("ZELK_TEST_SCRIPT=script.txt");
        }
        const auto [r, log] = run_demo_title(dir, env);
        EXPECT_EQ(r.code, c.code) << r.err << "\n" << log;
        const std::filesystem::path result = dir.path / "testout" / "result.json";
        EXPECT_EQ(result_field(result, "verdict"), std::string(c.verdict) + "\n") << log;
        EXPECT_EQ(result_field(result, "exit_code"), std::string(c.result_code) + "\n") << log;
    }
}
