// The demo title's shader part, run twice in one run folder as a player starts a game twice.
// Keys are the sha1sum of the code blocks (the shader sources), the first run's pack is read by
// our Python checker (dd and zstd), the order file lists the keys in the order of first use.
#include "app/entry_test_support.h"
#include "support/run_command.h"
#include "support/text_count.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace entry_test;
namespace fs = std::filesystem;

namespace {

std::string sha1_key(const std::string& path) {
    return qorn_test::run("sha1sum " + path + " | cut -c1-16 | tr -d '\\n'");
}

using qorn_test::count_of;

} // namespace

TEST(DemoShaders, FirstRunWritesPackAndOrderSecondRunReadsAndPreloadsThem) {
    ScratchDir dir;
    copy_demo_run(dir.path);
    const std::string vertex = sha1_key(DEMO_SHADER_DIR "/demo.vert");
    const std::string fragment = sha1_key(DEMO_SHADER_DIR "/demo.frag");
    const std::string compute = sha1_key(DEMO_SHADER_DIR "/demo.comp");
    // The draw area's two shaders are linked after the shaders area's three, the compute area's
    // one after them, the pool-buffer area's last.
    const std::string order =
        vertex + "\n" + fragment + "\n" + compute + "\n" + sha1_key(DEMO_SHADER_DIR "/draw.vert") + "\n" +
        sha1_key(DEMO_SHADER_DIR "/draw.frag") + "\n" + sha1_key(DEMO_SHADER_DIR "/fill.comp") + "\n" +
        sha1_key(DEMO_SHADER_DIR "/bank.comp") + "\n";
    ASSERT_EQ(vertex.size(), 16u);
    for (const std::string& key : {vertex, fragment, compute})
        EXPECT_TRUE(fs::exists(dir.path / "shader_cache/spirv" / (key + ".spv"))) << key;

    // First run: the programs link from the folder; the pack and the order file are written.
    const ChildResult first = run_child(DEMO_TITLE, {"--headless"}, dir.path.string(), {"DEMO_MODE"});
    const std::string log1 = read_file(dir / "zelk.log");
    ASSERT_EQ(first.code, 0) << first.err << "\n" << log1;
    EXPECT_NE(log1.find("guest: demo: shaders: a graphics program (vertex " + vertex + ", fragment " +
                        fragment + ") and a compute program (" + compute + ") linked"),
              std::string::npos)
        << log1;
    EXPECT_NE(log1.find("shader cache ./shader_cache/spirv: 7 records"), std::string::npos) << log1;
    EXPECT_NE(log1.find("shader pack: wrote preload.pack.new"), std::string::npos) << log1;
    EXPECT_EQ(log1.find("shader preload:"), std::string::npos) << log1;
    EXPECT_EQ(read_file(dir / "shader_order.txt"), order);
    const std::string pack = dir / "shader_cache/spirv.preload.pack.new";
    EXPECT_EQ(qorn_test::run("python3 " QORN_TEST_DIR "/pack_check.py " + pack + " " +
                             (dir / "shader_cache/spirv")),
              "ok 7\n");

    // The block without a translation was dumped under its key.
    std::vector<fs::path> dumps;
    for (const auto& e : fs::directory_iterator(dir.path / "shader_dumps"))
        if (e.path().filename().string().rfind("code_", 0) == 0) dumps.push_back(e.path());
    ASSERT_EQ(dumps.size(), 1u);
    const std::string dumped = dumps[0].filename().string();
    EXPECT_EQ("code_" + sha1_key(dumps[0].string()) + ".bin", dumped);
    std::string untranslated = read_file(DEMO_SHADER_DIR "/demo.vert");
    untranslated[0] ^= 0x20;
    EXPECT_EQ(read_file(dumps[0].string()), untranslated);

    // Second run: the new pack replaces the old, is read ahead into memory, and the order file's
    // shaders are preloaded; nothing new to pack, nothing new to order.
    const ChildResult second = run_child(DEMO_TITLE, {"--headless"}, dir.path.string(), {"DEMO_MODE"});
    const std::string log2 = read_file(dir / "zelk.log");
    ASSERT_EQ(second.code, 0) << second.err << "\n" << log2;
    EXPECT_NE(log2.find("guest: demo: shaders: a graphics program (vertex " + vertex), std::string::npos)
        << log2;
    EXPECT_TRUE(fs::exists(dir / "shader_cache/spirv.preload.pack"));
    EXPECT_FALSE(fs::exists(dir / "shader_cache/spirv.preload.pack.new"));
    EXPECT_NE(log2.find("shader preload: 7 shaders from shader_order.txt on 6 threads"), std::string::npos)
        << log2;
    EXPECT_NE(log2.find(", kept in memory"), std::string::npos) << log2;
    EXPECT_NE(log2.find("shader preload: done after"), std::string::npos) << log2;
    EXPECT_EQ(log2.find("shader pack: writing"), std::string::npos) << log2;
    EXPECT_EQ(read_file(dir / "shader_order.txt"), order);
    // One manifest header across both runs, one line a run; a compact section is dumped as 216 bytes.
    const std::string manifest = read_file(dir / "shader_dumps/manifest.tsv");
    EXPECT_EQ(count_of(manifest, "id\tstage\t"), 1u) << manifest;
    EXPECT_EQ(count_of(manifest, "\tvertex\t"), 2u) << manifest;
    EXPECT_EQ(fs::file_size(dir.path / "shader_dumps" / ("ctrl_" + dumped.substr(5, 16) + ".bin")), 216u);
}
