/*
 * Checks how the launcher finds its folders: the repository, the game folder, the game files, the
 * tools and the caches. Much of it depends on the mode, which is either a checkout, known by two
 * marker files, or a package, known by a build script in the tools folder beside the launcher. The
 * tests set a pretend launcher path in a scratch folder, create the marker files and call the
 * lookups. Others cover the job count, the list of supported builds, the sentences for problems
 * and the guards on changing mods.
 */
#include "layout.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/tool_names.h"
#include "setup_paths.h"
#include "test_support.h"

namespace tervalis {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// These two files are what makes a folder a checkout; with either one absent find_repo refuses it.
// The content of config.py matters only for the list of supported builds.
void make_repo(const fs::path& repo, const std::string& config_py = "") {
    testing::write_file(repo / "recomp/games/qorn/config.py", config_py);
    testing::write_file(repo / "runtime/CMakeLists.txt", "");
}

class LayoutTest : public ::testing::Test {
  protected:
    // The scratch settings folder starts empty, so lookups that load the settings themselves begin
    // with defaults.
    void SetUp() override { setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1); }
    // The path is kept outside the fixture, so it is reset here and does not leak into a later
    // test in the same process.
    void TearDown() override { set_launcher_exe_path(std::nullopt); }
    // Places the launcher executable in a folder below the scratch folder.
    void launcher_at(const fs::path& folder) {
        // Only the folder is created; the path set below names a program that does not exist.
        fs::create_directories(folder);
        set_launcher_exe_path(folder / "Tervalis-launcher");
    }
    // Call launcher_at first, because launcher_dir() follows the path set there. This one script
    // switches the lookups to package mode.
    void make_package() { testing::write_file(launcher_dir() / "tools/build/qorn_build.py", ""); }
    TempDir home_, dir_;
};

// Counted from the launcher's folder g, the parents are f, e, d, c, b, a and then repo as the
// seventh. One level deeper, in h, repo is the eighth and out of reach.
TEST_F(LayoutTest, CheckoutIsFoundUpToTheSeventhParent) {
    make_repo(dir_ / "repo");
    launcher_at(dir_ / "repo/a/b/c/d/e/f/g");
    EXPECT_EQ(find_repo(LauncherConfig{}).value(), dir_ / "repo");
    launcher_at(dir_ / "repo/a/b/c/d/e/f/g/h");
    const auto missing = find_repo(LauncherConfig{});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), repo_problem(LauncherConfig{}));
}

// A setting that is not blank decides alone: if its folder is no checkout the lookup fails, with
// no fallback to the walk. Blanks around the path are cut off first.
TEST_F(LayoutTest, RepoSettingReplacesTheWalk) {
    make_repo(dir_ / "repo");
    testing::write_file(dir_ / "half/recomp/games/qorn/config.py", "");
    launcher_at(dir_ / "repo/build/launcher");
    LauncherConfig c;
    c.repo_dir = " \t ";
    EXPECT_EQ(find_repo(c).value(), dir_ / "repo") << "a blank setting counts as empty";
    c.repo_dir = (dir_ / "half").string();
    EXPECT_FALSE(find_repo(c).ok()) << "the launcher's own checkout is not tried";
    c.repo_dir = "  " + (dir_ / "repo").string() + "  ";
    EXPECT_EQ(find_repo(c).value(), dir_ / "repo");
}

TEST_F(LayoutTest, RepoProblemNamesTheFolderAndWhatItLacks) {
    // A checkout of this project without the game's set-up, a folder with no checkout around
    // it, and a setting naming a half checkout.
    testing::write_file(dir_ / "checkout/runtime/CMakeLists.txt", "");
    testing::write_file(dir_ / "half/recomp/games/qorn/config.py", "");
    // Which folder the sentence names depends on the case. Without a setting it is the parent that
    // has at least one marker file, here checkout, or the launcher's own folder if there is none,
    // as for loose. With a setting it is the folder set, even when the launcher sits in another
    // checkout.
    struct Case {
        fs::path launcher;
        std::string setting;
        fs::path folder;
        const char* lacks;
    } cases[] = {
        {dir_ / "checkout/build/launcher", "", dir_ / "checkout", "recomp/games/qorn/config.py"},
        {dir_ / "loose", "", dir_ / "loose", "recomp/games/qorn/config.py and runtime/CMakeLists.txt"},
        {dir_ / "checkout/build/launcher", " " + (dir_ / "half").string(), dir_ / "half",
         "runtime/CMakeLists.txt"},
    };
    for (const Case& c : cases) {
        launcher_at(c.launcher);
        LauncherConfig config;
        config.repo_dir = c.setting;
        EXPECT_EQ(
            find_repo(config).error(),
            "The game cannot be built here: " + c.folder.string() + " has no " + c.lacks +
                " (the game's recompilation set-up). Choose the repository folder that has it, or use a "
                "release package.");
    }
}

TEST_F(LayoutTest, GameFolderAndNupFolderInBothModes) {
    make_repo(dir_ / "repo");
    launcher_at(dir_ / "repo/build");
    LauncherConfig c;
    // With no setting, a checkout plays in work/play below the repository, while a package plays
    // in its own folder, as the last line of this test shows.
    EXPECT_EQ(game_dir_for(c.game_dir, dir_ / "repo"), dir_ / "repo/work/play");
    EXPECT_EQ(nup_dump_dir(c).value(), dir_ / "repo/game/nup_dump");
    c.game_dir = "  " + (dir_ / "play").string() + " ";
    EXPECT_EQ(game_dir_for(c.game_dir, dir_ / "repo"), dir_ / "play");

    launcher_at(dir_ / "package");
    make_package();
    EXPECT_EQ(package_tools_dir(), dir_ / "package/tools");
    // Here find_repo hands back the game folder: dir_/play was never created and holds no marker
    // file, and is still accepted. The nup_dump folder moves below it too.
    EXPECT_EQ(find_repo(c).value(), dir_ / "play") << "no repository test in package mode";
    EXPECT_EQ(nup_dump_dir(c).value(), dir_ / "play/nup_dump");
    c.game_dir.clear();
    EXPECT_EQ(find_repo(c).value(), dir_ / "package");
    EXPECT_EQ(game_dir_for(c.game_dir, dir_ / "package"), dir_ / "package");
}

TEST_F(LayoutTest, CurrentGameDirReadsTheSettings) {
    make_repo(dir_ / "repo");
    launcher_at(dir_ / "elsewhere");
    EXPECT_EQ(current_game_dir().error(), repo_problem(LauncherConfig{}));
    LauncherConfig c;
    c.repo_dir = (dir_ / "repo").string();
    // The next call sees the new setting, so the settings are read on every call and not kept from
    // the first.
    ASSERT_TRUE(save_config(c).ok());
    EXPECT_EQ(current_game_dir().value(), dir_ / "repo/work/play");
}

// Without a setting one processor is left free: 8 give 7, but 1 still gives 1 and not 0. A count
// of 0, which the standard library reports when it cannot tell, gives 2. A setting is used as it
// stands, even 12 jobs on 1 processor.
TEST(BuildJobs, SettingOrProcessorsMinusOne) {
    struct Case {
        uint32_t jobs;
        unsigned logical;
        uint32_t want;
    };
    for (const Case& c : {Case{0, 1, 1}, Case{0, 8, 7}, Case{0, 0, 2}, Case{12, 1, 12}, Case{12, 64, 12}})
        EXPECT_EQ(build_jobs(c.jobs, c.logical), c.want) << c.jobs << "/" << c.logical;
    // This form asks the machine it runs on, so only the lower bound can be checked.
    EXPECT_GE(build_jobs(0), 1u);
}

// An entry counts only between "BUILDS = {" and the closing brace, with exactly 40 hex digits in
// single quotes; ids come back in upper case. The first id also stands in OTHER and in double
// quotes, so its version 2.0.0 shows that the right entry was taken. The short id has 39 digits,
// and the one full of E comes after the brace.
TEST_F(LayoutTest, SupportedBuildsFromConfigPy) {
    const std::string id = "0123456789abcdef0123456789abcdef01234567";
    make_repo(dir_ / "repo", "OTHER = {'" + id +
                                 "': 'no'}\n"
                                 "BUILDS = {\n"
                                 "    '" +
                                 id +
                                 "': '2.0.0',\n"
                                 "    '0123456789ABCDEF0123456789ABCDEF0123456': 'short',\n"
                                 "    '0123456789ABCDEF0123456789ABCDEF0123456g': 'bad digit',\n"
                                 "    \"0123456789ABCDEF0123456789ABCDEF01234567\": 'double quotes',\n"
                                 "    'FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF': '2.0.1'}\n"
                                 "    'EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE': 'after the brace',\n");
    launcher_at(dir_ / "repo/build");
    EXPECT_EQ(supported_builds(dir_ / "repo"),
              (std::vector<SupportedBuild>{{"0123456789ABCDEF0123456789ABCDEF01234567", "2.0.0"},
                                           {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "2.0.1"}}));
    // A folder without config.py gives an empty list, not an error.
    EXPECT_TRUE(supported_builds(dir_ / "nothing").empty());
}

// A package lists its one build in dump_hashes.json instead of config.py. The id is again turned
// to upper case and unknown keys are skipped. Text that is not JSON, or whose top level is an
// array, gives an empty list.
TEST_F(LayoutTest, SupportedBuildFromDumpHashesInPackageMode) {
    launcher_at(dir_ / "package");
    make_package();
    const fs::path hashes = dir_ / "package/tools/build/dump_hashes.json";
    struct Case {
        std::string text;
        std::vector<SupportedBuild> want;
    };
    const std::vector<Case> cases = {
        {R"({"main_build_id": "abcdef0123456789abcdef0123456789abcdef01", "version": "2.0.0", "x": 1})",
         {{"ABCDEF0123456789ABCDEF0123456789ABCDEF01", "2.0.0"}}},
        {R"({"main_build_id": "ab", "version": 200})", {}},
        {R"({"main_build_id": "ab"})", {}},
        {R"(["main_build_id"])", {}},
        {"not json", {}},
    };
    for (const Case& c : cases) {
        // Every round overwrites the same file, so a result remembered from the round before would
        // fail.
        testing::write_file(hashes, c.text);
        EXPECT_EQ(supported_builds(dir_ / "package"), c.want) << c.text;
    }
}

TEST_F(LayoutTest, LoadLayoutSentencesAndFolders) {
    make_repo(dir_ / "repo");
    launcher_at(dir_ / "repo/build");
    LauncherConfig c;
    c.dump_dir = "   ";
    EXPECT_EQ(load_layout(c).error(), "Choose your game files first.");
    c.dump_dir = (dir_ / "dump").string() + " ";
    fs::create_directories(dir_ / "dump/exefs");
    // The sentence repeats the setting as stored, with its trailing blank, although the lookup
    // itself uses the trimmed path.
    EXPECT_EQ(load_layout(c).error(),
              "The game files at " + c.dump_dir +
                  " are not usable: No usable game files found. The folder needs exefs/ (main, sdk, subsdk0, "
                  "subsdk1, subsdk2, rtld, decrypted) and romfs/.");

    // A string of zero bytes whose first four become NSO0; replace keeps the length at 0x54. The
    // other modules are empty files and pass.
    std::string main(0x54, '\0');
    main.replace(0, 4, "NSO0");
    testing::write_file(dir_ / "dump/exefs/main", main);
    for (const char* m : {"sdk", "subsdk0", "subsdk1", "subsdk2", "rtld"})
        testing::write_file(dir_ / "dump/exefs" / m, "");
    fs::create_directories(dir_ / "dump/romfs");
    fs::create_directories(dir_ / "dump/dlc/0100000000001001/romfs");
    const auto layout = load_layout(c);
    ASSERT_TRUE(layout.ok()) << layout.error();
    EXPECT_EQ(layout->repo, dir_ / "repo");
    EXPECT_EQ(layout->exefs, dir_ / "dump/exefs");
    EXPECT_EQ(layout->romfs, dir_ / "dump/romfs");
    EXPECT_EQ(layout->game_dir, dir_ / "repo/work/play");
    EXPECT_EQ(layout->dlc, dir_ / "dump/dlc");
    EXPECT_FALSE(layout->package_tools);

    // The game files are still good but dump is no checkout, so the repository's own sentence must
    // come through unchanged.
    c.repo_dir = (dir_ / "dump").string();
    EXPECT_EQ(load_layout(c).error(), repo_problem(c));
}

// A game that is being built blocks mod changes just as a running one does, and with the same
// sentence.
TEST_F(LayoutTest, GuardsOfTheModCommands) {
    PlayState play;
    setup::Shared setup;
    EXPECT_TRUE(mods_guard(play, setup).ok());
    for (const char* state : {"running", "building"}) {
        GameStatus s;
        s.state = state;
        play.set(s);
        EXPECT_EQ(mods_guard(play, setup).error(),
                  "The game is running: close it first, then change the mods.");
    }
    // Cleared so that only the set-up can be the reason for the next refusal.
    play.set(GameStatus{});
    setup.status.state = "running";
    EXPECT_EQ(mods_guard(play, setup).error(), "Set up is running: wait for it, then change the mods.");

    EXPECT_EQ(mods_browse_guard().error(), "Browsing mods is off: turn it on in Settings, Launcher.");
    LauncherConfig c;
    c.mods_browse = true;
    c.mods_registry = "https://example.org/r.json";
    ASSERT_TRUE(save_config(c).ok());
    // On success the guard returns the settings it loaded, so the caller need not load them again.
    EXPECT_EQ(mods_browse_guard().value(), c);
}

// The two layouts differ only in package_tools, and that alone picks the column. Without it the
// paths lie below repo; with it they lie below the game folder or the tools folder, and repo is
// not used.
TEST(SetupPaths, CheckoutAndPackageLayouts) {
    const auto& names = platform::kToolNames;
    Layout checkout;
    checkout.repo = "/r";
    checkout.game_dir = "/g";
    Layout package = checkout;
    package.package_tools = "/l/tools";
    struct Row {
        // A plain function pointer, so each path function in the table is called with both layouts
        // by the same loop.
        fs::path (*fn)(const Layout&);
        fs::path in_checkout;
        fs::path in_package;
    };
    const std::vector<Row> rows = {
        {exefs_dir, "/r/game/dump/exefs", "/g/exefs"},
        {game_exe_path, fs::path("/r/game-build/qorn/build/release") / names.game_exe,
         fs::path("/g") / names.game_exe},
        {setup_log_path, "/r/work/setup.log", "/g/setup.log"},
        {setup_python_path, fs::path("/r/tools/.venv") / names.venv_python,
         fs::path("/l/tools") / names.package_python},
        {harness_path, fs::path("/r/tools/shaders/build") / names.checkout_harness,
         fs::path("/l/tools") / names.package_harness},
        {spirv_dir, "/r/work/shaders/spirv", "/g/shader_cache/spirv"},
        {bc7_cache_dir, "/r/work/bc7_cache", "/g/shader_cache/bc7"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.fn(checkout), r.in_checkout);
        EXPECT_EQ(r.fn(package), r.in_package);
    }
    EXPECT_EQ(lift_build_dir("/r"), "/r/work/build/qorn");
    EXPECT_EQ(game_path(package, {"mods", "x"}), "/g/mods/x");
    EXPECT_EQ(lifted_lib_name("main"),
              std::string(names.lifted_lib_prefix) + "main" + std::string(names.lifted_lib_suffix));
}

TEST(SetupPaths, EnvironmentFoldersAndModifiedTime) {
    const auto& names = platform::kToolNames;
    // With the variable unset the relative path comes back as it is; once set, its value goes in
    // front.
    unsetenv(names.local_app_data_env);
    EXPECT_EQ(local_app_data_path("uv/uv"), "uv/uv");
    setenv(names.local_app_data_env, "/data", 1);
    EXPECT_EQ(local_app_data_path("uv/uv"), "/data/uv/uv");
    EXPECT_EQ(program_files_path("LLVM").parent_path(), fs::path(std::string(names.program_files_default)));

    TempDir dir;
    EXPECT_FALSE(modified_time(dir / "missing"));
    testing::write_file(dir / "f", "x");
    EXPECT_EQ(modified_time(dir / "f"), modified_time(dir / "f"));
}

} // namespace
} // namespace tervalis
