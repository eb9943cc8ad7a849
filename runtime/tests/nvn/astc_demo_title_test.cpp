// The demo title's ASTC area (its textures made by astcenc -cl at build time, each read back
// and compared with astcenc -dl's decode of the same blocks inside the demo) run with the GPU
// transcoder as auto decides on lavapipe, off, and with its self-test made to fail: every run
// ends with 0, and the route the log names is the one the set-up allowed at the upload.
#include "../app/entry_test_support.h"

#include <gtest/gtest.h>

using namespace entry_test;

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(DemoAstc, ReadBacksStayNearAstcencOnTheCpuAndGpuRoutes) {
    const char* const kSetUp = "ASTC textures are decoded and encoded on the GPU";
    const char* const kUpload = "ASTC -> BC7 64x64, 1 levels, 1 layers";
    struct Case {
        const char* name;
        std::vector<std::string> env;
        bool gpu_allowed;
        const char* also; // a line the run must log
    } cases[] = {
        {"auto", {}, true, "([gfx] astc_gpu = auto)"},
        {"off", {"ZELK_GFX_ASTC_GPU=off"}, false, "ASTC textures are transcoded on the CPU ([gfx] astc_gpu = off)"},
        {"fail test", {"ZELK_NVN_ASTC_GPU_FAIL_TEST=1"}, false, "[nvn] astc_gpu_fail_test is set. ASTC textures are transcoded on the CPU"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::vector<std::string> env = {"DEMO_MODE", "ZELK_GFX_VALIDATION=1", "ZELK_NVN_BC7_CACHE=" + (dir.path / "cache").string()};
        env.insert(env.end(), c.env.begin(), c.env.end());
        const auto [r, log] = run_demo_title(dir, env);
        EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
        EXPECT_NE(log.find("guest: demo: astc: opaque_8x8 "), std::string::npos) << log;
        EXPECT_NE(log.find(c.also), std::string::npos) << log;
        EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
        EXPECT_EQ(count_of(log, kUpload), 2u) << "both textures transcoded, none from a cache file\n" << log;
        // The set-up runs in the background: when it had allowed the GPU before the first
        // upload, both uploads went there; else both stayed on the CPU.
        const size_t set_up = log.find(kSetUp), upload = log.find(kUpload);
        const bool gpu = c.gpu_allowed && set_up != std::string::npos && set_up < upload;
        EXPECT_EQ(count_of(log, std::string(kUpload) + " on the GPU"), gpu ? 2u : 0u) << log;
        if (!c.gpu_allowed) {
            EXPECT_EQ(set_up, std::string::npos);
        }
    }
}

} // namespace
