// The build information's paths: made absolute exactly as Python's os.path.abspath makes them,
// and the ExeFS and shader-cache fallbacks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "platform/process.h"
#include "support/scratch_dir.h"
#include "ui/build_info.h"

using namespace zelk::ui;

namespace {

// One Python process gets all the paths as arguments and prints one line for each, so result i
// belongs to path i. A path must hold no single quote or newline. If popen fails the list comes
// back empty.
std::vector<std::string> python_abspath(const std::vector<std::string>& paths) {
    std::string cmd = "python3 -c 'import os,sys\nfor a in sys.argv[1:]: print(os.path.abspath(a))'";
    for (const auto& p : paths)
        cmd += " '" + p + "'";
    std::vector<std::string> out;
    FILE* f = popen(cmd.c_str(), "r");
    char line[4096];
    while (f && std::fgets(line, sizeof line, f)) {
        std::string s = line;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        out.push_back(s);
    }
    if (f) pclose(f);
    return out;
}

TEST(BuildInfo, AbsolutePathsAsPythonMakesThem) {
    const auto dir = qorn_test::scratch_dir("build_info_");
    // The Python child inherits this working directory, so both sides resolve relative paths
    // against the same scratch folder.
    ASSERT_TRUE(zelk::platform::set_current_directory(dir.string()));
    const std::vector<std::string> paths = {".",          "zelk.log",      "a/../b", "./x/./y/",
                                            "../up",      "/abs/./p/../q", "/",      "a//b",
                                            "game/exefs", "/..",           "sub/"};
    const auto expected = python_abspath(paths);
    // Stops before the loop indexes `expected`, for example when python3 cannot run and no line
    // came back.
    ASSERT_EQ(expected.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(absolute_path(paths[i]), expected[i]) << paths[i];
    // Checked apart from the list because the two differ here: os.path.abspath("") gives the
    // working directory, while an empty path must stay empty.
    EXPECT_EQ(absolute_path(""), "");
}

TEST(BuildInfo, ExefsAndShaderCacheFallbacks) {
    const auto dir = qorn_test::scratch_dir("build_info_");
    ASSERT_TRUE(zelk::platform::set_current_directory(dir.string()));
    // Neither folder exists yet, and game/exefs is still the path shown. Once exefs/main is
    // written below, exefs is shown instead.
    EXPECT_EQ(exefs_path_shown(), (dir / "game/exefs").string());
    std::filesystem::create_directories(dir / "exefs");
    std::ofstream(dir / "exefs/main") << "x";
    EXPECT_EQ(exefs_path_shown(), (dir / "exefs").string());
    EXPECT_EQ(shader_cache_shown(), "not found");
    std::filesystem::create_directories(dir / "shader_cache/spirv");
    std::ofstream(dir / "shader_cache/spirv/results.tsv") << "x";
    EXPECT_EQ(shader_cache_shown(), (dir / "shader_cache/spirv").string());
    const std::string revision = source_revision();
    EXPECT_TRUE(
        revision == "unknown" ||
        (revision.size() == 10 && revision.find_first_not_of("0123456789abcdef") == std::string::npos))
        << revision;
}

} // namespace
