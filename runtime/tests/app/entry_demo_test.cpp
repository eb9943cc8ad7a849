// The demo title boots through the start-up order: configuration from its Tervalis.ini, the
// log, the headless graphics device, and its six module files loaded and registered in table
// order. How far it gets after that grows with the guest binding and the kernel.
#include "entry_test_support.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

using namespace entry_test;

TEST(DemoTitle, BootsThroughTheModuleStep) {
    ScratchDir dir;
    copy_demo_run(dir.path);
    ChildResult r = run_child(DEMO_TITLE, {"--headless"}, dir.path.string());
    std::string log = read_file(dir / "zelk.log");
    // Not a start-up refusal: command line, descriptor and processor were all accepted.
    EXPECT_NE(r.code, 2) << r.err;
    EXPECT_NE(r.code, 3) << r.err;
    EXPECT_NE(r.code, 4) << r.err;
    EXPECT_NE(log.find("boot: Tervalis (update ): exefs 'exefs', main '', romfs 'romfs'"), std::string::npos)
        << log;
    EXPECT_NE(log.find("boot: NVN back end running on "), std::string::npos) << log;
    // Table order: sdk is loaded last.
    size_t at = 0;
    for (const char* line :
         {"boot: module rtld at 0x7100000000 (exefs/rtld)", "boot: module main at 0x7100100000 (exefs/main)",
          "boot: module subsdk0 at ", "boot: module subsdk1 at ", "boot: module subsdk2 at ",
          "boot: module sdk at 0x7100200000 (exefs/sdk)"}) {
        size_t next = log.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << "\n" << log;
        at = next;
    }
    // The play layer hooks the demo's game_frame_update, and the harness run its INI asks for
    // (a replay, its frames from that hook) ends with a result file Python reads.
    const std::string started =
        "play: play mode started (no window, overlay off, base 0x7100000000, game Tervalis, frame hook ";
    const size_t line = log.find(started);
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.substr(line + started.size(), 2), "0)");
    EXPECT_EQ(qorn_test::run("python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                             "print(d['verdict'], d['frames'])\" '" +
                             (dir / "testout/result.json") + "'"),
              "pass 12\n");
}

// Without a display and without --headless the game says that there is no display and what runs
// without one, not that a Vulkan driver is missing.
TEST(DemoTitle, NoDisplayWithoutHeadlessSaysSoAndNamesHeadless) {
    ScratchDir dir;
    copy_demo_run(dir.path);
    ChildResult r =
        run_child(DEMO_TITLE, {}, dir.path.string(), {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("qorn: cannot create the game window: there is no display (neither DISPLAY nor "
                         "WAYLAND_DISPLAY is set); --headless runs the game without a window\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Vulkan 1.3 driver needed"), std::string::npos) << r.err;
}
