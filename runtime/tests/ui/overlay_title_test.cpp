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

namespace {
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}
} // namespace

// A harness key press reaches the overlay through the play-event router whatever the overlay key
// is. F2 is also the frame-rate display's default key, which was checked first: "[gfx]
// overlay_key = F2" never opened the menu. The frame-rate key follows controls.ini.
TEST(DemoOverlay, TheOverlayKeyOpensTheMenuAndTheFpsKeyIsTheSettingsOne) {
    struct Case {
        const char* name;
        const char* overlay_key; // null: the default
        const char* controls;    // controls.ini text, null: none
        const char* press;
        size_t shown;     // "overlay shown" lines
        bool fps_toggled; // the press changed the frame-rate display (and so saved the settings)
    } cases[] = {
        {"the default F1", nullptr, nullptr, "F1", 1, false},
        {"F2, the default fps key too", "F2", nullptr, "F2", 1, false},
        {"F2 with the fps key on F4", "F2", "[fps]\nkey = F4\n", "F2", 1, false},
        {"the fps key set to F4", nullptr, "[fps]\nkey = F4\n", "F4", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        copy_demo_run(dir.path);
        if (c.controls) std::ofstream(dir.path / "controls.ini") << c.controls;
        std::ofstream(dir.path / "keys.txt") << "wait 2\nkey " << c.press << " for 2\nwait 5\n";
        std::vector<std::string> env = {"DEMO_MODE", "ZELK_TEST_REPLAY=", "ZELK_TEST_SCRIPT=keys.txt",
                                        "ZELK_APPLET_SWKBD_PROMPT=force"};
        if (c.overlay_key) env.push_back(std::string("ZELK_GFX_OVERLAY_KEY=") + c.overlay_key);
        const ChildResult r = run_child(DEMO_TITLE, {"--headless"}, dir.path.string(), env);
        const std::string log = read_file(dir / "zelk.log");
        EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
        const std::string key = c.overlay_key ? c.overlay_key : "F1";
        EXPECT_NE(log.find("overlay: overlay ready (toggle key " + key + ")"), std::string::npos) << log;
        EXPECT_EQ(count_of(log, "overlay: overlay shown"), c.shown) << log;
        EXPECT_EQ(log.find("play: settings applied and saved to") != std::string::npos, c.fps_toggled) << log;
    }
}
