// The harness's configuration and run ends, each in a child process: the child configures a run
// in a scratch folder and ends it; the parent reads the exit code and the result file through
// Python's json module.
#include "child.h"
#include "core/config.h"
#include "diag/watchdog.h"
#include "gfx/output/picture/screenshot_writer.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"
#include "tt/harness_shots.h"
#include "tt/held_inputs.h"
#include "tt/tt_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zelk;

namespace {

struct Child {
    int exit_code = -1;
};

// The child sets its [test] keys, then runs body, which ends the process.
Child run_child(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& keys,
                const std::function<void()>& body) {
    return {play_test::run_in_child(dir, [&] {
        for (const auto& [k, v] : keys)
            set_setting("test", k.c_str(), v);
        body();
    })};
}

// The fields of result.json as Python reads them, one per line; empty when it is no JSON.
std::string result_fields(const fs::path& file) {
    int status = 0;
    qorn_test::run("python3 -m json.tool '" + file.string() + "' >/dev/null 2>&1", &status);
    if (status != 0) return "";
    return qorn_test::run(
        "python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
        "print(d['verdict']); print(d['exit_code']); print(repr(d['message'])); "
        "print(d['shots'], d['missing_shots'], d['checkpoints']); print(d['schema'], d['fail_line'])\" '" +
        file.string() + "'");
}

} // namespace

// Each run end of the table: code, verdict and message reach the file and the exit code.
TEST(HarnessRunEnd, EveryExitCodeRowGivesAResultFileJsonAccepts) {
    struct Row {
        int code;
        const char* verdict;
        std::string message;
    };
    const Row rows[] = {
        {0, "pass", "script finished"},
        {1, "fail", "frame budget (max_frames) exhausted"},
        {2, "error", "regions file: no such file"},
        {5, "freeze", "the watchdog saw no frame tick (thread dump in the freeze report)"},
        {6, "error", "runner guard tripped"},
        {124, "timeout", "wall-clock timeout of 3 s reached after 0 frames"},
        {7, "odd \"reason\"\\", std::string("quote \" backslash \\ tab \t ctl \x01 end")},
    };
    for (const Row& row : rows) {
        fs::path dir = qorn_test::scratch_dir("tt_row");
        Child c = run_child(dir, {{"enabled", "1"}}, [&] {
            tt::tt_configure();
            tt::end_run(row.code, row.verdict, row.message);
        });
        EXPECT_EQ(c.exit_code, row.code) << row.verdict;
        std::string fields = result_fields(dir / "testout" / "result.json");
        ASSERT_FALSE(fields.empty()) << "not JSON for " << row.verdict;
        std::string py_message =
            qorn_test::run("python3 -c \"import sys; print(repr(sys.argv[1]))\" '" + row.message + "'");
        EXPECT_EQ(fields, std::string(row.verdict) + "\n" + std::to_string(row.code) + "\n" + py_message +
                              "[] [] []\n1 0\n");
    }
}

TEST(HarnessRunEnd, EscapesEveryControlByteAndTheTwoSpecials) {
    EXPECT_EQ(tt::json_escape("a\"b\\c\td\x01"
                              "e\n\r\x1f"
                              "\xc3\xa9"),
              "a\\\"b\\\\c\\td\\u0001e\\n\\r\\u001f\xc3\xa9");
}

TEST(HarnessRunEnd, TheFirstEndWinsAndACrashWritesItsFirstLine) {
    fs::path dir = qorn_test::scratch_dir("tt_first");
    Child c = run_child(dir, {{"enabled", "1"}}, [] {
        tt::tt_configure();
        tt::tt_harness().exit_callback = [](int) {}; // returns: the second end is then tried
        tt::end_run(1, "fail", "first");
        tt::end_run(124, "timeout", "second");
        tt::tt_on_crash("late crash\nsecond line");
        _exit(tt::tt_harness().exit_code);
    });
    EXPECT_EQ(c.exit_code, 1);
    EXPECT_NE(result_fields(dir / "testout" / "result.json").find("fail\n1\n'first'"), std::string::npos);

    fs::path crash = qorn_test::scratch_dir("tt_crash");
    c = run_child(crash, {{"enabled", "1"}}, [] {
        tt::tt_configure();
        tt::tt_on_crash("access violation at 0x10\nstack follows");
        _exit(4);
    });
    EXPECT_EQ(c.exit_code, 4);
    EXPECT_NE(result_fields(crash / "testout" / "result.json").find("crash\n4\n'access violation at 0x10'"),
              std::string::npos);
}

// Shots named by the run but absent on disk are reported missing, not listed as taken.
TEST(HarnessRunEnd, ShotsNotOnDiskMoveToMissingShots) {
    fs::path dir = qorn_test::scratch_dir("tt_shots");
    Child c = run_child(dir, {{"enabled", "1"}}, [] {
        tt::tt_configure();
        tt::TtHarness& h = tt::tt_harness();
        std::ofstream(tt::join_path(h.shot_dir, "a.png")) << "png";
        h.shots = {"a.png", "b.png"};
        h.checkpoints = {{"lab\"el", 3, 0xABC}};
        tt::end_run(0, "pass", "");
    });
    EXPECT_EQ(c.exit_code, 0);
    std::string fields = result_fields(dir / "testout" / "result.json");
    EXPECT_NE(
        fields.find("['a.png'] ['b.png'] [{'label': 'lab\"el', 'frame': 3, 'hash': '0000000000000abc'}]"),
        std::string::npos)
        << fields;
}

// A script's shots through the provider: one queued and written by a writer thread while the
// run ends (the end waits for it), one refused by the provider, one before any provider.
TEST(HarnessRunEnd, ShotsThroughTheProviderAreWaitedForAndFailuresListed) {
    fs::path dir = qorn_test::scratch_dir("tt_take_shot");
    Child c = run_child(dir, {{"enabled", "1"}}, [] {
        tt::tt_configure();
        std::string reason;
        EXPECT_FALSE(tt::tt_take_shot("early", &reason));
        EXPECT_EQ(reason, "no screenshot provider registered (the graphics layer has not hooked in yet)");
        static std::atomic<bool> ending{false};
        static std::thread writer;
        tt::set_harness_screenshot(
            [](const char* path, void*) {
                if (std::string(path).find("refused") != std::string::npos) return false;
                gfx::raise_pending_screenshots();
                writer = std::thread([file = std::string(path)] {
                    while (!ending.load())
                        std::this_thread::yield(); // written only once the run is ending
                    std::ofstream(file) << "png";
                    gfx::lower_pending_screenshots();
                });
                return true;
            },
            nullptr);
        EXPECT_TRUE(tt::tt_take_shot("title", &reason));
        EXPECT_FALSE(tt::tt_take_shot("refused", &reason));
        EXPECT_EQ(reason, "the screenshot provider failed");
        ending = true;
        writer.detach();
        tt::end_run(0, "pass", "");
    });
    EXPECT_EQ(c.exit_code, 0);
    const std::string fields = result_fields(dir / "testout" / "result.json");
    EXPECT_NE(fields.find("['title.png'] ['early', 'refused'] []"), std::string::npos) << fields;
}

TEST(HarnessRunEnd, WaitForScreenshotsEndsWhenTheCountReachesZeroOrTheTimeIsUp) {
    gfx::raise_pending_screenshots();
    EXPECT_FALSE(gfx::wait_screenshots(20)); // still pending: the wait gives up
    std::thread writer([] { gfx::lower_pending_screenshots(); });
    EXPECT_TRUE(gfx::wait_screenshots(60000));
    writer.join();
    EXPECT_EQ(gfx::pending_screenshot_count(), 0u);
}

TEST(HarnessRunEnd, WallTimeoutOf2p5SecondsReportsTwoSeconds) {
    fs::path dir = qorn_test::scratch_dir("tt_wall");
    Child c = run_child(dir, {{"enabled", "1"}, {"wall_timeout_s", "2.5"}}, [] {
        tt::tt_configure();
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1)); // the wall thread ends the process
    });
    EXPECT_EQ(c.exit_code, 124);
    EXPECT_NE(result_fields(dir / "testout" / "result.json")
                  .find("'wall-clock timeout of 2 s reached after 0 frames'"),
              std::string::npos);
}

TEST(HarnessRunEnd, ShutdownWithoutEndPassesOrFailsByScript) {
    fs::path dir = qorn_test::scratch_dir("tt_finish");
    std::ofstream(dir / "script.txt") << "# a comment\nwait 100000\n";
    Child c = run_child(dir, {{"script", "script.txt"}, {"wall_timeout_s", "0"}}, [] {
        tt::tt_configure();
        tt::tt_finish();
        _exit(tt::tt_harness().exit_code);
    });
    EXPECT_EQ(c.exit_code, 6);
    EXPECT_NE(result_fields(dir / "testout" / "result.json")
                  .find("error\n6\n'the process ended before the script finished'"),
              std::string::npos);

    fs::path plain = qorn_test::scratch_dir("tt_finish_plain");
    c = run_child(plain, {{"enabled", "1"}}, [] {
        tt::tt_configure();
        tt::tt_finish();
        _exit(tt::tt_harness().exit_code);
    });
    EXPECT_EQ(c.exit_code, 0);
    EXPECT_NE(result_fields(plain / "testout" / "result.json").find("pass\n0\n''"), std::string::npos);
}

TEST(HarnessRunEnd, UnreadableReplayOrScriptEndsWithCodeTwo) {
    for (const char* key : {"replay", "script"}) {
        fs::path dir = qorn_test::scratch_dir(std::string("tt_bad_") + key);
        Child c = run_child(dir, {{key, "missing.file"}}, [] { tt::tt_configure(); });
        EXPECT_EQ(c.exit_code, 2) << key;
        EXPECT_EQ(result_fields(dir / "testout" / "result.json").substr(0, 8), "error\n2\n") << key;
    }
}

// Configuration: nothing set creates nothing; the defaults of a bare run; the trace header.
TEST(HarnessConfigure, NoKeyCreatesNothingAndEnabledMakesTheFolders) {
    fs::path dir = qorn_test::scratch_dir("tt_none");
    Child c = run_child(dir, {}, [] { _exit(tt::tt_configure() || tt::tt_enabled() ? 1 : 0); });
    EXPECT_EQ(c.exit_code, 0);
    EXPECT_TRUE(fs::is_empty(dir));

    c = run_child(dir, {{"enabled", "1"}}, [] {
        bool first = tt::tt_configure();
        set_setting("test", "enabled", "0"); // a second call reads nothing again
        _exit(first && tt::tt_configure() && tt::tt_harness().frame_source == tt::kSourceTick ? 0 : 1);
    });
    EXPECT_EQ(c.exit_code, 0);
    EXPECT_TRUE(fs::is_directory(dir / "testout" / "shots"));
    std::ifstream trace(dir / "testout" / "trace.jsonl");
    std::string header;
    std::getline(trace, header);
    EXPECT_EQ(header, "{\"trace\":1,\"source\":\"zelk\",\"seed\":1592614637,\"deterministic\":false}");
}

TEST(HarnessConfigure, FrameSourcesAndHashRegionsAsTables) {
    struct SourceRow {
        const char* text;
        uint32_t source, divisor;
    };
    const SourceRow sources[] = {{"tick", tt::kSourceTick, 1},     {"manual", tt::kSourceManual, 1},
                                 {"svc:0", tt::kSourceSvc, 1},     {"svc:x", tt::kSourceSvc, 1},
                                 {"svc:0x10", tt::kSourceSvc, 16}, {"Tick", tt::kSourceHook, 1}};
    for (const SourceRow& row : sources) {
        fs::path dir = qorn_test::scratch_dir("tt_source");
        Child c = run_child(dir, {{"enabled", "1"}, {"frame_source", row.text}, {"trace", "none"}}, [&] {
            tt::tt_configure();
            tt::TtHarness& h = tt::tt_harness();
            // "hook" without a frame hook in the title falls back to tick.
            uint32_t want = row.source == tt::kSourceHook ? tt::kSourceTick : row.source;
            _exit(h.frame_source == want && h.svc_divisor == row.divisor && h.trace_path == "none" ? 0 : 1);
        });
        EXPECT_EQ(c.exit_code, 0) << row.text;
    }
    tt::parse_hash_regions(" 0x1000+0x20 , module:main,0x10, 0+5,,");
    const auto& regions = tt::tt_harness().hash_regions;
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].address, 0x1000u);
    EXPECT_EQ(regions[0].size, 0x20u);
    EXPECT_EQ(regions[1].module, "main");
}

// The tick source: each presented frame (the present path's frame-tick call) is one frame; the
// title without a frame hook falls back to it; other sources leave the call alone; the run's
// end takes the call back.
TEST(HarnessConfigure, TickSourceStepsOnEachPresentedFrame) {
    struct Row {
        const char* source;
        uint64_t frames;
    };
    for (const Row& row : {Row{"tick", 5}, Row{"hook", 5}, Row{"manual", 0}, Row{"svc:2", 0}}) {
        fs::path dir = qorn_test::scratch_dir("tt_tick");
        Child c = run_child(dir, {{"enabled", "1"}, {"frame_source", row.source}, {"trace", "none"}}, [&] {
            tt::tt_configure();
            for (int i = 0; i < 5; ++i)
                if (FrameTickHook tick = frame_tick_hook()) tick();
            const bool counted = tt::tt_frame() == row.frames;
            tt::tt_finish();
            _exit(counted && frame_tick_hook() == nullptr ? 0 : 1);
        });
        EXPECT_EQ(c.exit_code, 0) << row.source;
    }
}

// A relative path gets every folder, its first one too; a root or drive prefix is skipped.
TEST(HarnessConfigure, MakeDirsCreatesEveryFolderOfARelativePath) {
    fs::path dir = qorn_test::scratch_dir("tt_dirs");
    fs::path old = fs::current_path();
    fs::current_path(dir);
    tt::make_dirs("a/b/shots");
    tt::make_dirs((dir / "x" / "y").string());
    fs::current_path(old);
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "shots"));
    EXPECT_TRUE(fs::is_directory(dir / "x" / "y"));
    EXPECT_EQ(tt::join_path("", "n"), "n");
    EXPECT_EQ(tt::join_path("d/", "n"), "d/n");
    EXPECT_EQ(tt::join_path("d\\", "n"), "d\\n");
    EXPECT_EQ(tt::join_path("d", "n"), "d/n");
}
