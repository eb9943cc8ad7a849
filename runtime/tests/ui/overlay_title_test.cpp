// The demo title run whole and headless with the overlay on ([applet] swkbd_prompt = force): a
// harness script gives the demo's pad frames and then presses F1; a screenshot taken after shows
// the settings window over the demo's picture (PNG decoded by Python's zlib).
#include "../app/entry_test_support.h"
#include "gfx/support/present_test_support.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace entry_test;

TEST(DemoOverlay, F1ShowsTheSettingsWindowOverThePicture) {
    ScratchDir dir;
    copy_demo_run(dir.path);
    // The demo's own replay, as a script: none, B for frames 2-5, X+Y for 6-7; then F1. The demo's
    // frame loop goes on while the script runs, which ends the run past the frame-60 screenshot.
    std::ofstream(dir.path / "menu.txt")
        << "wait 2\npress B for 4\npress X+Y for 2\nwait 1\nkey F1 for 1\nwait 70\n";
    const ChildResult r = run_child(DEMO_TITLE, {"--headless"}, dir.path.string(),
                                    {"DEMO_MODE", "ZELK_TEST_REPLAY=", "ZELK_TEST_SCRIPT=menu.txt",
                                     "ZELK_APPLET_SWKBD_PROMPT=force", "ZELK_GFX_VALIDATION=1"});
    const std::string log = read_file(dir / "zelk.log");
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_NE(log.find("overlay: overlay ready (toggle key F1)"), std::string::npos) << log;
    EXPECT_NE(log.find("overlay: overlay shown"), std::string::npos) << log;
    EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
    EXPECT_EQ(log.find("SYNC-HAZARD"), std::string::npos) << log;
    // The frame-60 screenshot ([gfx] screenshot_frame) is taken after F1.
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> px;
    ASSERT_TRUE(vktest::decode_raw_with_python(PNG_PIXELS_PY, dir.path / "shots" / "000060.png", &w, &h, &px))
        << log;
    ASSERT_EQ(w, 1280u);
    ASSERT_EQ(h, 720u);
    auto at = [&](uint32_t x, uint32_t y) { return &px[(size_t(y) * w + x) * 4]; };
    // Outside the window the demo's red quadrant; inside, the dark window background over it.
    EXPECT_GT(at(20, 20)[0], 240);
    EXPECT_LT(at(20, 20)[1], 16);
    EXPECT_LT(at(300, 300)[0], 60);
    EXPECT_LT(at(300, 300)[1], 60);
}
