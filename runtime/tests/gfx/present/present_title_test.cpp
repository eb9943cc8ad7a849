// The demo title run whole with validation and synchronization validation on: its first picture
// reaches the offscreen targets, the scheduled screenshots and the frame CSV, checked by Python.
#include "app/entry_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace entry_test;

TEST(DemoPresent, ScreenshotsAndFrameCsvShowWhatTheGamePresented) {
    ScratchDir dir;
    const auto [r, log] = run_demo_title(dir, {"DEMO_MODE", "ZELK_GFX_VALIDATION=1"});
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_NE(
        log.find("guest: demo: present: a window of two 320x180 linear RGBA8 textures, 120 frames acquired"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
    EXPECT_EQ(log.find("SYNC-HAZARD"), std::string::npos) << log;
    // Every image, buffer and target went back before the device: the run's end steps order it.
    EXPECT_EQ(log.find("allocation(s) still live"), std::string::npos) << log;
    EXPECT_NE(log.find("NVN back end down"), std::string::npos) << log; // the log was open at the end
    const std::string cmd = std::string("python3 ") + PRESENT_CHECK_PY + " '" + dir.path.string() + "' 120";
    std::FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char line[512] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    ASSERT_TRUE(got);
    EXPECT_STREQ(line, "ok\n");
}
