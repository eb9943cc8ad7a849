// The demo title run whole: its residency part makes the texture records a game makes and runs
// frames over them, sampling them through bound texture slots; the presents of those frames reach
// the runtime's per-present texture step, which shares the twin's image, uploads what the CPU
// wrote, demotes the idle texture below the pressure line, restores it when it is sampled again
// and moves the movable one. The GPU copies the linear texture's CPU-written texels out.
#include "app/entry_test_support.h"

#include <gtest/gtest.h>

#include <regex>

using namespace entry_test;

TEST(DemoResidency, TextureRecordsAndThePerPresentTextureStep) {
    ScratchDir dir;
    const auto [r, log] = run_demo_title(dir);
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_NE(
        log.find("guest: demo: residency: texture records: block-linear RGBA8 256x256 with 3 levels "
                 "(344064 bytes) and 1024x1024 (4194304 bytes), a twin over the first, BC1 128x64 with 2 "
                 "levels (5120 bytes), a linear 100x40 copied back by the GPU as written, and no texture for "
                 "a format without a layout; "),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("nvnTextureInitialize: no layout for this target/format/size (target 1, format 25"),
              std::string::npos);
    const std::string expected[] = {
        // The twin over the first texture's storage takes its image.
        "texture 2 shares the image of texture 1 (the same storage)",
        // The CPU-written textures prepared on the CPU ([nvn] tex_prep_log in the demo's settings).
        "nvn.tex: upload t1 RGBA8 256x256x1 L3 storage 336 KB sched ",
        "nvn.tex: upload t3 RGBA8 1024x1024x1 L1 storage 4096 KB sched ",
        // Below the pressure line, the idle 256x256 texture is demoted by a trim pass ...
        "textures unused for 1 s and more demoted (0 MB given back; 1 demoted in all, 1 of 1 candidates) "
        "[trim: residency_trim_idle_s]",
        // ... and restored once it is sampled again.
        "nvn.tex: residency: 1 textures restored (0 MB) in 1 presents",
    };
    for (const std::string& e : expected)
        EXPECT_NE(log.find(e), std::string::npos) << e << "\n" << log;
    // The restore uploads the texture again, after the demotion.
    const size_t demoted = log.find("[trim: residency_trim_idle_s]");
    EXPECT_NE(log.find("nvn.tex: upload t1 RGBA8 256x256x1 L3", demoted), std::string::npos) << log;
    // [gfx] defrag_test_moves moves the BC1 texture (the RGBA8 ones may be drawn to).
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        log, m, std::regex(R"(defrag test: (\d+) textures moved so far \(\d+ MiB\), 1 can move now)")))
        << log;
    EXPECT_GT(std::stoul(m[1].str()), 0u);
    EXPECT_NE(log.find("guest: demo: every check held"), std::string::npos);
}

// Under a 16 MiB test budget the idle texture is demoted as urgent and, use staying far above the
// line, is not restored before the game finalizes it and ends: that texture goes with its image
// and view before the device does, validation on.
TEST(DemoResidency, ATextureStillDemotedAtTheEndGoesBeforeTheDevice) {
    ScratchDir dir;
    const auto [r, log] =
        run_demo_title(dir, {"DEMO_MODE", "ZELK_GFX_VALIDATION=1", "ZELK_GFX_RESIDENCY_TEST_BUDGET_MB=16",
                             "ZELK_GFX_RESIDENCY_IDLE_S=1", "ZELK_GFX_RESIDENCY_DIM=64"});
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_NE(log.find("1 demoted in all, 1 of 1 candidates) [urgent]"), std::string::npos) << log;
    EXPECT_EQ(log.find("textures restored"), std::string::npos) << "demoted until the end\n" << log;
    EXPECT_NE(log.find("guest: demo: every check held"), std::string::npos) << log;
    EXPECT_NE(log.find("NVN back end down"), std::string::npos) << log; // the log was open at the end
    EXPECT_EQ(log.find("allocation(s) still live"), std::string::npos) << log;
    EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
}
