// The demo title run whole and headless with the overlay on: F1 opens the settings window and the
// virtual pad's R steps through every tab; a screenshot of each tab (PNG decoded by Python's
// zlib) shows a picture of its own over the demo's, with validation clean.
#include "../app/entry_test_support.h"
#include "../gfx/present_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

using namespace entry_test;

TEST(DemoPages, ShouldersStepThroughEveryTab) {
    ScratchDir dir;
    copy_demo_run(dir.path);
    std::string script = "wait 2\npress B for 4\npress X+Y for 2\nwait 1\nkey F1 for 1\nwait 3\n@shot tab0\n";
    for (int tab = 1; tab < 7; ++tab) script += "press R for 1\nwait 3\n@shot tab" + std::to_string(tab) + "\n";
    script += "wait 1000\n";
    std::ofstream(dir.path / "pages.txt") << script;
    const ChildResult r = run_child(DEMO_TITLE, {"--headless"}, dir.path.string(),
                                    {"DEMO_MODE", "ZELK_TEST_REPLAY=", "ZELK_TEST_SCRIPT=pages.txt", "ZELK_APPLET_SWKBD_PROMPT=force",
                                     "ZELK_GFX_VALIDATION=1"});
    const std::string log = read_file(dir / "zelk.log");
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_NE(log.find("overlay: overlay shown"), std::string::npos) << log;
    EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
    EXPECT_EQ(log.find("SYNC-HAZARD"), std::string::npos) << log;
    std::set<std::vector<uint8_t>> pictures;
    for (int tab = 0; tab < 7; ++tab) {
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> px;
        const auto shot = dir.path / "shots" / ("tab" + std::to_string(tab) + ".png");
        ASSERT_TRUE(vktest::decode_raw_with_python(PNG_PIXELS_PY, shot, &w, &h, &px)) << shot << "\n" << log;
        ASSERT_EQ(w, 1280u);
        // The window's dark background inside, the demo's red quadrant outside.
        EXPECT_GT(px[(20 * w + 20) * 4], 240);
        EXPECT_LT(px[(300 * w + 300) * 4], 60);
        pictures.insert(std::move(px));
    }
    EXPECT_EQ(pictures.size(), 7u) << "each tab shows a picture of its own";
}
