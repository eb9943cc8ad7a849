// The demo title started headless with [nvn] astc_gpu_probe naming a folder of ASTC dumps: the
// back end's bring-up waits for the GPU transcoder's set-up, whose probe writes its results
// beside the dumps and ends the process with 0 before the game starts. The results are checked
// against the astcenc program's decode of the same blocks.
#include "app/entry_test_support.h"
#include "astc_tool_support.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace entry_test;

TEST(DemoAstcProbe, ProbeRunsAtBringUpAndEndsTheRunWithZero) {
    ScratchDir dir;
    const auto dumps = dir.path / "dumps";
    std::filesystem::create_directories(dumps);
    astc_test::draw_images(dumps, {"40x24"});
    struct Dump {
        const char* blocks;
        bool srgb;
        std::string name;
    } list[] = {{"8x8", false, "astc_t1_00000000000000aa_40x24_8x8_0.bin"},
                {"4x4", true, "astc_t2_00000000000000bb_40x24_4x4_1.bin"}};
    for (const Dump& d : list) {
        const auto astc = dumps / (d.name + ".astc"), ktx = dumps / (d.name + ".ktx");
        ASSERT_TRUE(astc_test::astcenc_round(dumps / "alpha_40x24.tga", astc, ktx, d.blocks, d.srgb));
        const auto file = astc_test::read_astc(astc);
        std::ofstream(dumps / d.name, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.blocks.data()), file.blocks.size());
    }
    const auto [r, log] = run_demo_title(
        dir, {"DEMO_MODE", "ZELK_GFX_VALIDATION=1", "ZELK_NVN_ASTC_GPU_PROBE=" + dumps.string()});
    EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
    EXPECT_NE(log.find("ASTC textures are decoded and encoded on the GPU ([gfx] astc_gpu = auto)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("probe: 2 textures, 0.0 M texels: decode "), std::string::npos) << log;
    EXPECT_EQ(log.find("guest: demo:"), std::string::npos) << "the game must not have started";
    EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
    for (const Dump& d : list) {
        EXPECT_NE(log.find("probe: " + d.name + ": decode "), std::string::npos) << log;
        const auto rgba = astc_test::read_bytes(dumps / (d.name + ".gpu.rgba"));
        const auto want = astc_test::read_ktx_rgba8(dumps / (d.name + ".ktx"));
        ASSERT_EQ(rgba.size(), want.size()) << d.name;
        int largest = 0;
        for (size_t i = 0; i < rgba.size(); ++i)
            largest = std::max(largest, std::abs(int(rgba[i]) - int(want[i])));
        EXPECT_LE(largest, 1) << d.name;
        EXPECT_EQ(astc_test::read_bytes(dumps / (d.name + ".gpu.bc7")).size(), 10u * 6 * 16);
        EXPECT_EQ(astc_test::read_bytes(dumps / (d.name + ".gpu.bc1")).size(), 10u * 6 * 8);
    }
}
