// The demo title run whole: its album photo through "caps:su" lands as a dated 24-bit RGB PNG
// (pngcheck) whose pixels are the quadrants the game drew (Pillow).
#include "app/entry_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "support/run_command.h"

using namespace entry_test;

TEST(DemoPicture, TheAlbumPhotoIsADatedRgbPngOfWhatTheGameDrew) {
    ScratchDir dir;
    const std::string album = (dir.path / "album").string();
    const auto [r, log] = run_demo_title(dir, {"DEMO_MODE", "ZELK_ALBUM_DIR=" + album});
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_NE(log.find("guest: demo: picture: caps:su saved a 1280x720 album photo"), std::string::npos)
        << log;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(album, ec))
        files.push_back(f.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-\d{3}\.png)")))
        << name;
    const std::string check = qorn_test::run("pngcheck -v '" + files[0].string() + "'");
    EXPECT_NE(check.find("1280 x 720 image, 24-bit RGB"), std::string::npos) << check;
    EXPECT_NE(check.find("No errors detected"), std::string::npos) << check;
    const std::string pixels = qorn_test::run(
        std::string(DEBIAN_PYTHON3) + " -c \"from PIL import Image; i = Image.open('" + files[0].string() +
        "'); print(i.mode, [i.getpixel(p) for p in ((10, 10), (1270, 10), (10, 710), (1270, 710))])\"");
    EXPECT_EQ(pixels, "RGB [(255, 0, 0), (0, 255, 0), (0, 0, 255), (0, 0, 0)]\n");
}

// With [upscale] mode = fsr1 the demo's 320x180 frames reach the 1280x720 targets through FSR 1 and
// the encode pass: validation (synchronization included) stays quiet and the flat quadrants keep
// their colours in the screenshots, within one 8-bit step: RCAS resolves with the algorithm's
// medium-precision reciprocal, which leaves a flat area up to 0.3% darker.
TEST(DemoPicture, Fsr1ThroughTheOutputPassKeepsTheDemoPicture) {
    ScratchDir dir;
    const auto [r, log] = run_demo_title(dir, {"DEMO_MODE", "ZELK_GFX_VALIDATION=1", "ZELK_UPSCALE_MODE=fsr1",
                                               "ZELK_ALBUM_DIR=" + (dir.path / "album").string()});
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_NE(log.find("output pass on: frames are drawn by the encode pass (FSR 1 ready)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
    EXPECT_EQ(log.find("SYNC-HAZARD"), std::string::npos) << log;
    const std::string out =
        qorn_test::run(std::string("python3 ") + PRESENT_CHECK_PY + " '" + dir.path.string() + "' 120 1");
    EXPECT_EQ(out, "ok\n");
}

// A script's @shot in the demo run whole: the harness's provider queues it on the live renderer,
// the run end waits for the file, and result.json lists it. The frame-rate counter, asked into
// screenshots, shows its box over the demo's red quadrant (Pillow reads the PNG).
TEST(DemoPicture, ScriptShotIsWrittenListedAndShowsTheCounter) {
    ScratchDir dir;
    copy_demo_run(dir.path);
    std::ofstream(dir.path / "controls.ini")
        << "[fps]\nshow = true\nin_screenshots = true\ncorner = top_left\ndetail = 0\n";
    // The demo's own pad frames first (as its replay gives them), then the shot.
    std::ofstream(dir.path / "shot.txt")
        << "wait 2\npress B for 4\npress X+Y for 2\nwait 1\n@shot title\nwait 10\n";
    const ChildResult r = run_child(DEMO_TITLE, {"--headless"}, dir.path.string(),
                                    {"DEMO_MODE", "ZELK_TEST_REPLAY=", "ZELK_TEST_SCRIPT=shot.txt",
                                     "ZELK_APPLET_SWKBD_PROMPT=force", "ZELK_GFX_VALIDATION=1",
                                     "ZELK_ALBUM_DIR=" + (dir.path / "album").string()});
    const std::string log = read_file(dir / "zelk.log");
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
    const std::filesystem::path shot = dir.path / "testout" / "shots" / "title.png";
    const std::string lists = qorn_test::run("python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                                             "print(d['shots'], d['missing_shots'])\" '" +
                                             (dir.path / "testout" / "result.json").string() + "'");
    EXPECT_EQ(lists, "['title.png'] []\n") << log;
    const std::string pixels = qorn_test::run(
        std::string(DEBIAN_PYTHON3) + " -c \"from PIL import Image; i = Image.open('" + shot.string() +
        "').convert('RGB'); print(*[c for p in ((6, 6), (26, 16), (300, 300)) for c in i.getpixel(p)])\"");
    int c[9] = {};
    ASSERT_EQ(std::sscanf(pixels.c_str(), "%d %d %d %d %d %d %d %d %d", &c[0], &c[1], &c[2], &c[3], &c[4],
                          &c[5], &c[6], &c[7], &c[8]),
              9)
        << pixels;
    // Outside the box the red quadrant; inside, red x (1 - 140/255); far away untouched.
    EXPECT_EQ(c[0], 255);
    EXPECT_NEAR(c[3], 115, 1);
    EXPECT_EQ(c[4] + c[5], 0);
    EXPECT_EQ(c[6], 255);
}
