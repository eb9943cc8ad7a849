// get_overview and read_game_layout through the router: the overview record in
// both layouts, the search order of the dump's RomFS roots, and ".zst" copies
// made by the zstd tool unpacked to the same bytes (checked with cmp).
#include <gtest/gtest.h>

#include <random>

#include "command_call.h"
#include "command_router.h"
#include "launcher_config.h"
#include "layout.h"
#include "overview_commands.h"
#include "test_support.h"

namespace tervalis {
namespace {

namespace fs = std::filesystem;
using testing::run_command;
using testing::shell_quote;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

Answer call(App& app, const std::string& name, const ojson& args = ojson::object()) {
    return testing::call_command(app, name, args);
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    // Runs of repeated bytes among random ones, so zstd has something to find.
    for (size_t i = 0; i < n; ++i)
        s[i] = (i / 64) % 3 == 0 ? char('a' + (i / 4096) % 26) : char(rng());
    return s;
}

class Overview : public ::testing::Test {
  protected:
    void SetUp() override { setenv("XDG_CONFIG_HOME", (dir / "home").c_str(), 1); }
    void TearDown() override { set_launcher_exe_path(std::nullopt); }
    void save(const LauncherConfig& c) { ASSERT_TRUE(save_config(c)); }
    void make_repo(const fs::path& repo) {
        write_file(repo / "recomp/games/qorn/config.py", "");
        write_file(repo / "runtime/CMakeLists.txt", "");
    }
    TempDir dir;
    App app;
};

TEST_F(Overview, RecordInCheckoutPackageAndWithoutRepository) {
    LauncherConfig c;
    c.repo_dir = (dir / "nowhere").string();
    save(c);
    EXPECT_EQ(call(app, "get_overview").body,
              R"({"repo_dir":")" + c.repo_dir +
                  R"(","repo_ok":false,"game_dir":"","exe":"","exe_exists":false,)" + R"("repo_problem":)" +
                  ojson(repo_problem(c)).dump() + R"(,"package":false,"runtime_problem":""})");

    const fs::path repo = dir / "repo";
    make_repo(repo);
    c.repo_dir = repo.string();
    save(c);
    const fs::path exe = repo / "game-build/qorn/build/release/Tervalis";
    const std::string want = R"({"repo_dir":")" + repo.string() + R"(","repo_ok":true,"game_dir":")" +
                             (repo / "work/play").string() + R"(","exe":")" + exe.string() +
                             R"(","exe_exists":)";
    const std::string tail = R"(,"repo_problem":"","package":false,"runtime_problem":""})";
    EXPECT_EQ(call(app, "get_overview").body, want + "false" + tail);
    fs::create_directories(exe); // a folder of that name is no executable
    EXPECT_EQ(call(app, "get_overview").body, want + "false" + tail);
    fs::remove(exe);
    write_file(exe, "game");
    EXPECT_EQ(call(app, "get_overview").body, want + "true" + tail);

    // Release package: the game is the game program in the game folder, found or not.
    const fs::path pkg = dir / "pkg";
    write_file(pkg / "tools/build/qorn_build.py", "");
    set_launcher_exe_path(pkg / "Tervalis-launcher");
    c.game_dir = (dir / "run").string();
    save(c);
    const ojson o = ojson::parse(call(app, "get_overview").body);
    EXPECT_EQ(o["repo_ok"], true);
    EXPECT_EQ(o["game_dir"], (dir / "run").string());
    EXPECT_EQ(o["exe"], (dir / "run/Tervalis").string());
    EXPECT_EQ(o["exe_exists"], false);
    EXPECT_EQ(o["package"], true);
    // The package's runtime is not beside this launcher: the overview says so rather than "Ready".
    EXPECT_NE(o["runtime_problem"].get<std::string>().find("is missing from"), std::string::npos);
}

TEST_F(Overview, LayoutNamesAndTheMissingDumpAreRefusedFirst) {
    for (const char* name : {"title.arc", "Layout/Title.arc", "../Title.arc", "Textures\\Common.arc", ""}) {
        const Answer a = call(app, "read_game_layout", {{"name", name}});
        EXPECT_EQ(a.kind, Answer::Kind::Error);
        EXPECT_EQ(a.body, std::string("not a layout the launcher reads: ") + name);
    }
    EXPECT_EQ(call(app, "read_game_layout", {{"name", "Title.arc"}}).body, "no game files chosen yet");
    EXPECT_EQ(call(app, "read_game_layout", {}).kind, Answer::Kind::Error);
}

TEST_F(Overview, RootsAreSearchedInOrderAndZstdCopiesUnpackToTheSameBytes) {
    const fs::path dump = dir / "dump";
    LauncherConfig c;
    c.dump_dir = dump.string();
    save(c);
    const auto layout = [&](const fs::path& root) { return root / "Layout"; };
    const fs::path top = dump / "romfs", base = dump / "base/romfs", upd = dump / "updates/v1/romfs";
    EXPECT_EQ(call(app, "read_game_layout", {{"name", "Title.arc"}}).body,
              "Title.arc is not in the chosen game files");

    // Each step adds one copy; the answer is the copy the search order picks.
    write_file(layout(upd) / "Title.arc", "update");
    EXPECT_EQ(call(app, "read_game_layout", {{"name", "Title.arc"}}).body, "update");
    write_file(layout(base) / "Title.arc", "base");
    EXPECT_EQ(call(app, "read_game_layout", {{"name", "Title.arc"}}).body, "base");
    fs::create_directories(layout(top) / "Title.arc"); // a folder of that name is skipped
    EXPECT_EQ(call(app, "read_game_layout", {{"name", "Title.arc"}}).body, "base");

    // In one root the ".zst" copy wins over the plain one.
    const std::string big = random_bytes(3 * 1024 * 1024 + 17, 7);
    write_file(dir / "plain.arc", big);
    ASSERT_EQ(std::system(("zstd -q -3 -f " + shell_quote((dir / "plain.arc").string()) + " -o " +
                           shell_quote((layout(base) / "Title.arc.zst").string()))
                              .c_str()),
              0);
    const Answer packed = call(app, "read_game_layout", {{"name", "Title.arc"}});
    ASSERT_EQ(packed.kind, Answer::Kind::Bytes);
    write_file(dir / "answered.arc", packed.body);
    int status = -1;
    run_command("cmp " + shell_quote((dir / "plain.arc").string()) + " " +
                    shell_quote((dir / "answered.arc").string()),
                &status);
    EXPECT_EQ(status, 0);

    // A plain copy in the first root beats a ".zst" copy in a later one.
    fs::remove(layout(top) / "Title.arc");
    write_file(layout(top) / "Title.arc", "top");
    EXPECT_EQ(call(app, "read_game_layout", {{"name", "Title.arc"}}).body, "top");

    // Two frames one after the other are one stream; "Textures/Common.arc" is two path parts.
    const fs::path two = layout(upd) / "Textures/Common.arc.zst";
    fs::create_directories(two.parent_path());
    write_file(dir / "a", "first;");
    write_file(dir / "b", std::string(20000, 'b'));
    ASSERT_EQ(std::system(("zstd -q -c " + shell_quote((dir / "a").string()) + " > " +
                           shell_quote(two.string()) + " && zstd -q -c " + shell_quote((dir / "b").string()) +
                           " >> " + shell_quote(two.string()))
                              .c_str()),
              0);
    EXPECT_EQ(call(app, "read_game_layout", {{"name", "Textures/Common.arc"}}).body,
              "first;" + std::string(20000, 'b'));

    // A cut copy fails with the decoder's text and the next root is not tried.
    const std::string whole = slurp(layout(base) / "Title.arc.zst");
    write_file(layout(top) / "Common.arc.zst", whole.substr(0, whole.size() / 2));
    write_file(layout(base) / "Common.arc", "never reached");
    EXPECT_EQ(call(app, "read_game_layout", {{"name", "Common.arc"}}).body,
              "cannot unpack " + (layout(top) / "Common.arc.zst").string() + ": incomplete frame");
    write_file(layout(top) / "Common.arc.zst", "");
    EXPECT_EQ(call(app, "read_game_layout", {{"name", "Common.arc"}}).body,
              "cannot unpack " + (layout(top) / "Common.arc.zst").string() + ": incomplete frame");
    write_file(layout(top) / "Common.arc.zst", "not zstd at all");
    EXPECT_EQ(call(app, "read_game_layout", {{"name", "Common.arc"}}).body.rfind("cannot unpack ", 0), 0u);
}

} // namespace
} // namespace tervalis
