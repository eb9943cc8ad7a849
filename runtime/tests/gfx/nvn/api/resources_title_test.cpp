// The demo title run whole: its texture, texel, pool, sampler, state and DLSS checks hold.
#include "app/entry_test_support.h"

#include <gtest/gtest.h>

using namespace entry_test;

TEST(DemoNvnResources, TexelsPoolsStatesAndDlssSettingsAnswerAsTheConsole) {
    ScratchDir dir;
    const auto [r, log] = run_demo_title(dir);
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_NE(log.find("guest: demo: nvn objects: a 64x64 linear RGBA8 texture (16384 bytes) written with "
                       "WriteTexels, a 16x16 region read back equal;"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("DLSS optimal 2227x1253 for 3840x2160; finalized"), std::string::npos);
    EXPECT_NE(log.find("guest: demo: every check held"), std::string::npos);
}
