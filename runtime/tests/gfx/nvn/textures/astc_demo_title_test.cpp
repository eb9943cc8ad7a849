// The demo title's ASTC area (its textures made by astcenc -cl/-cs at build time, each read back
// and compared with astcenc -dl/-ds's decode of the same blocks inside the demo) run as auto
// decides on lavapipe (opaque textures as BC1, the GPU transcoder on), with BC7 only and the
// GPU transcoder off, and with the transcoder's self-test made to fail: every run ends with 0,
// each texture's route is the one the set-up allowed, and each read-back reaches its route's floor.
// [nvn] dump_astc writes level 0 of each texture on either route, and with [gfx] astc_gpu_cache
// on the GPU's statistics count the four results it stored.
#include "app/entry_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <map>
#include <regex>

using namespace entry_test;

namespace {

// The demo's textures in the order they are uploaded (each at its copy), and whether they are opaque.
const std::pair<const char*, bool> kTextures[] = {
    {"opaque_8x8", true}, {"alpha_4x4", false}, {"alpha_6x6", false}, {"srgb_8x8", true}};

// "texture N: ASTC -> KIND ..." lines in log order: the kind and whether it ran on the GPU.
std::vector<std::pair<std::string, bool>> uploads_of(const std::string& log) {
    std::vector<std::pair<std::string, bool>> out;
    const std::regex line(R"(texture \d+: ASTC -> (\w+) 64x64, 1 levels, 1 layers( on the GPU)?:)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        out.push_back({(*it)[1].str(), (*it)[2].matched});
    return out;
}

std::map<std::string, double> psnr_of(const std::string& log) {
    std::map<std::string, double> out;
    const size_t at = log.find("guest: demo: astc: ");
    if (at == std::string::npos) return out;
    const std::string text = log.substr(at, log.find('\n', at) - at);
    const std::regex item(R"((\w+) (\d+\.\d) dB)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), item); it != std::sregex_iterator(); ++it)
        out[(*it)[1].str()] = std::stod((*it)[2].str());
    return out;
}

// The dumps [nvn] dump_astc wrote: "astc_t<id>_<key>_<size>_<block>_<srgb>.bin".
size_t dumps_in(const std::filesystem::path& folder) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        n += name.rfind("astc_t", 0) == 0 && e.path().extension() == ".bin";
    }
    return n;
}

TEST(DemoAstc, ReadBacksStayNearAstcencOnEveryRoute) {
    const char* const kSetUp = "ASTC textures are decoded and encoded on the GPU";
    struct Case {
        const char* name;
        std::vector<std::string> env;
        bool gpu_allowed, bc1_allowed;
        std::vector<const char*> also; // lines the run must log
    } cases[] = {
        // A cold start (the copy has no pipeline cache, so no remembered verdict): the self-test
        // runs on a device of its own, beside the game's queue, and its verdict comes in.
        {"auto",
         {"ZELK_GFX_ASTC_GPU_CACHE=on"},
         true,
         true,
         {"GPU ASTC self-test: runs on a device of its own on ",
          "([gfx] astc_gpu = auto): pipelines built in ", "self-test passed on a device of its own"}},
        {"off, BC7 only",
         {"ZELK_GFX_ASTC_GPU=off", "ZELK_GFX_ASTC_BC=bc7"},
         false,
         false,
         {"ASTC textures are transcoded on the CPU ([gfx] astc_gpu = off)"}},
        {"fail test",
         {"ZELK_NVN_ASTC_GPU_FAIL_TEST=1"},
         false,
         true,
         {"[nvn] astc_gpu_fail_test is set. ASTC textures are transcoded on the CPU"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::vector<std::string> env = {"DEMO_MODE", "ZELK_GFX_VALIDATION=1",
                                        "ZELK_NVN_BC7_CACHE=" + (dir.path / "cache").string(),
                                        "ZELK_NVN_DUMP_ASTC=" + (dir.path / "dumps").string()};
        env.insert(env.end(), c.env.begin(), c.env.end());
        const auto [r, log] = run_demo_title(dir, env);
        EXPECT_EQ(r.code, 0) << r.err << "\n" << log;
        EXPECT_NE(log.find("guest: demo: every check held"), std::string::npos) << log;
        for (const char* line : c.also)
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
        EXPECT_EQ(log.find("alpha scan wrong"), std::string::npos) << log;
        // The set-up runs in the background and allows the GPU once, for good: uploads made
        // before stay on the CPU, every one after goes there. An upload's line comes after its
        // transcode, so the log's order of the set-up's line and an upload's does not say which
        // came first: the uploads' own routes do, in the order they were made.
        const auto uploads = uploads_of(log);
        ASSERT_EQ(uploads.size(), std::size(kTextures))
            << "every texture transcoded, none from a cache file\n"
            << log;
        const size_t set_up = log.find(kSetUp);
        if (!c.gpu_allowed) {
            EXPECT_EQ(set_up, std::string::npos);
        }
        const bool gpu_ever = c.gpu_allowed && set_up != std::string::npos;
        EXPECT_EQ(dumps_in(dir.path / "dumps"), std::size(kTextures)) << "level 0 of each, on either route";
        // The writer stores what the GPU encoded: its count is known when every upload went there.
        const bool all_gpu =
            std::all_of(uploads.begin(), uploads.end(), [](const auto& u) { return u.second; });
        if (all_gpu && !c.env.empty() && c.env[0] == "ZELK_GFX_ASTC_GPU_CACHE=on") {
            // The run's last statistics line: the four results the writer stored.
            const std::regex stored(R"(; (\d+) stored in the cache \((\d+) not\))");
            std::smatch m, last;
            for (auto it = log.cbegin(); std::regex_search(it, log.cend(), m, stored); it = m.suffix().first)
                last = m;
            ASSERT_FALSE(last.empty()) << log;
            EXPECT_EQ(last[1].str() + "/" + last[2].str(), "4/0") << log;
        }
        const auto psnr = psnr_of(log);
        const size_t line = log.find("guest: demo: astc: ");
        std::printf("%s (%s): %s\n", c.name, gpu_ever ? "GPU allowed" : "CPU",
                    line == std::string::npos ? "no line"
                                              : log.substr(line, log.find('\n', line) - line).c_str());
        for (size_t i = 0; i < std::size(kTextures); ++i) {
            const auto [name, opaque] = kTextures[i];
            SCOPED_TRACE(name);
            const bool bc1 = c.bc1_allowed && opaque;
            EXPECT_EQ(uploads[i].first, bc1 ? "BC1" : "BC7");
            if (uploads[i].second) {
                EXPECT_TRUE(gpu_ever) << "on the GPU only once the set-up allowed it";
            }
            if (i > 0 && uploads[i - 1].second) {
                EXPECT_TRUE(uploads[i].second) << "the GPU, once allowed, takes every later upload";
            }
            // BC1 of opaque content: 30 dB; BC7 40 dB, on the CPU and the GPU alike.
            const double floor = bc1 ? 30.0 : 40.0;
            ASSERT_TRUE(psnr.count(name)) << log;
            EXPECT_GE(psnr.at(name), floor);
        }
    }
}

} // namespace
