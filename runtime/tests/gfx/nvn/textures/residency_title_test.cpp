// The demo title run whole: its residency part makes the texture records a game makes and runs
// frames over them; the presents of those frames reach the runtime's per-present texture step,
// whose residency pass takes its decisions (pressure source, trim below the pressure line).
#include "app/entry_test_support.h"

#include <gtest/gtest.h>

using namespace entry_test;

TEST(DemoResidency, TextureRecordsAndThePerPresentTextureStep) {
    ScratchDir dir;
    const auto [r, log] = run_demo_title(dir);
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_NE(
        log.find("guest: demo: residency: texture records: block-linear RGBA8 256x256 with 3 levels "
                 "(344064 bytes) and 1024x1024 (4194304 bytes), a twin over the first, BC1 128x64 with 2 "
                 "levels (5120 bytes), a linear 100x40, and no texture for a format without a layout; "),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("nvnTextureInitialize: no layout for this target/format/size (target 1, format 25"),
              std::string::npos);
    // The residency pass runs once the presents have advanced: it reads the pressure and decides.
    EXPECT_NE(log.find("nvn.resid: residency: the OS figure "), std::string::npos) << log;
    EXPECT_NE(
        log.find("nvn.resid: residency: textures unused for 1 s are demoted below the pressure line too "
                 "([gfx] residency_trim_idle_s"),
        std::string::npos);
    EXPECT_NE(log.find("guest: demo: every check held"), std::string::npos);
}
