/*
 * Exercises the writing of Tervalis.ini, the file that tells the game where its folders are. Each
 * test shapes a Layout under a scratch folder, often plants an earlier INI, calls write_game_ini
 * and compares the resulting text byte for byte. Together they pin down one rule: keys the
 * launcher manages are added or mended, while the player's values, comments and spacing stay. The
 * rest covers taking over an old qorn.ini, copying translation files, and refusing paths or
 * replacements that cannot work.
 */
#include "game_ini.h"

#include <gtest/gtest.h>

#include "ini.h"
#include "test_support.h"
#include "text.h"

namespace tervalis {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The layout here is that of a repository, as package_tools is not set. Of its folders only the
// game folder is created; the others are just paths to be written into the INI.
class GameIni : public ::testing::Test {
  protected:
    void SetUp() override {
        layout_.repo = dir_ / "repo";
        layout_.exefs = dir_ / "dump/exefs";
        layout_.romfs = dir_ / "dump/romfs";
        layout_.game_dir = dir_ / "game";
        layout_.dlc = dir_ / "dump/dlc";
        fs::create_directories(layout_.game_dir);
    }
    fs::path ini() const { return layout_.game_dir / "Tervalis.ini"; }
    std::string d() const { return dir_.path().string(); }
    // The text expected for the managed keys, in the order they are written. Its exefs is the
    // repository's game/dump/exefs and not layout_.exefs, while romfs comes straight from the
    // layout. The [aoc] section is there because the layout has a DLC folder.
    std::string managed_block() const {
        return "[fs]\n"
               "exefs = " +
               d() +
               "/repo/game/dump/exefs\n"
               "romfs = " +
               d() +
               "/dump/romfs\n"
               "mods = " +
               d() +
               "/game/mods\n"
               "save_dir = save\n"
               "\n"
               "[aoc]\n"
               "dir = " +
               d() +
               "/dump/dlc\n"
               "\n"
               "[nvn]\n"
               "shader_cache = " +
               d() +
               "/repo/work/shaders/spirv\n"
               "bc7_cache = " +
               d() + "/repo/work/bc7_cache\n";
    }
    TempDir dir_;
    Layout layout_;
};

// The start values after the managed block belong to a new file only. Tests that begin with an
// existing INI expect no [dlss] or [qorn] section to be added.
TEST_F(GameIni, NewFileHasHeaderManagedKeysAndStartValues) {
    ASSERT_TRUE(write_game_ini(layout_.game_dir, layout_).ok());
    EXPECT_EQ(testing::slurp(ini()), std::string(kGameIniHeader) + "\n" + managed_block() +
                                         "\n[log]\npath = Tervalis.log\nlevel = info\n"
                                         "\n[boot]\ngfx = window\n"
                                         "\n[dlss]\nupscaler = taau\n"
                                         "\n[qorn]\nfps60 = 0\noutput = console\n");
    EXPECT_TRUE(fs::is_directory(layout_.game_dir / "mods"));
    EXPECT_TRUE(fs::is_directory(layout_.game_dir / "save"));
}

TEST_F(GameIni, SecondRunDoesNotTouchTheFile) {
    ASSERT_TRUE(write_game_ini(layout_.game_dir, layout_).ok());
    // Moving the time back a day makes a rewrite visible even when both runs fall within one tick
    // of the file system's clock.
    const auto past = fs::last_write_time(ini()) - std::chrono::hours(24);
    fs::last_write_time(ini(), past);
    ASSERT_TRUE(write_game_ini(layout_.game_dir, layout_).ok());
    EXPECT_EQ(fs::last_write_time(ini()), past);
}

TEST_F(GameIni, SameFoldersWithBackslashesOrQuotesAreLeftAlone) {
    // Each managed path is right but spelled differently: backslashes, quotes, no blanks around
    // "=", a trailing comment, CRLF line ends. Paths have to be compared by meaning, or every
    // start would rewrite the file. "my saves" is the player's own choice and stays.
    const std::string text = "[fs]\r\nexefs = \"" + d() + "\\repo\\game\\dump\\exefs\"\r\nromfs=" + d() +
                             "\\dump\\romfs ; mine\r\n"
                             "mods = \"" +
                             d() +
                             "/game/mods\"\r\nsave_dir = my saves\r\n"
                             "[aoc]\r\ndir = " +
                             d() + "/dump/dlc\r\n[nvn]\r\nshader_cache = " + d() +
                             "/repo/work/shaders/spirv\r\n"
                             "bc7_cache = " +
                             d() + "\\repo\\work\\bc7_cache\r\n";
    testing::write_file(ini(), text);
    const auto past = fs::last_write_time(ini()) - std::chrono::hours(24);
    fs::last_write_time(ini(), past);
    ASSERT_TRUE(write_game_ini(layout_.game_dir, layout_).ok());
    EXPECT_EQ(fs::last_write_time(ini()), past);
    EXPECT_EQ(testing::slurp(ini()), text);
}

TEST_F(GameIni, PlayerValuesSurviveAndStaleOnesAreMended) {
    // The stale main is emptied but keeps its line, and the old romfs is replaced in front of its
    // comment. The blank save_dir is filled in after its existing blanks, which is why three of
    // them precede "save" below. Missing keys go to the end of their section, and a missing
    // section to the end of the file.
    testing::write_file(
        ini(),
        "; my notes\n[boot]\ngfx = headless ; keep\n[fs]\nmain = /old/main\nromfs = /moved ; was here\n"
        "save_dir =   \n");
    // Without a DLC folder no [aoc] section may appear.
    layout_.dlc.reset();
    ASSERT_TRUE(write_game_ini(layout_.game_dir, layout_).ok());
    EXPECT_EQ(testing::slurp(ini()),
              "; my notes\n[boot]\ngfx = headless ; keep\n[fs]\nmain = \nromfs = " + d() +
                  "/dump/romfs ; was here\n"
                  "save_dir =   save\n"
                  "exefs = " +
                  d() + "/repo/game/dump/exefs\nmods = " + d() +
                  "/game/mods\n"
                  "\n[nvn]\nshader_cache = " +
                  d() + "/repo/work/shaders/spirv\nbc7_cache = " + d() + "/repo/work/bc7_cache\n");
}

TEST_F(GameIni, OldNamedFileIsMovedWithItsLogName) {
    // Only the default log name changes with the move: qorn.log becomes Tervalis.log, while the
    // debug level and headless setting are carried over. The old file itself is left as it was.
    const std::string old = "[log]\npath = qorn.log\nlevel = debug\n[boot]\ngfx = headless\n";
    testing::write_file(layout_.game_dir / "qorn.ini", old);
    ASSERT_TRUE(write_game_ini(layout_.game_dir, layout_).ok());
    EXPECT_EQ(testing::slurp(ini()),
              "[log]\npath = Tervalis.log\nlevel = debug\n[boot]\ngfx = headless\n\n" + managed_block());
    EXPECT_EQ(testing::slurp(layout_.game_dir / "qorn.ini"), old);
}

TEST_F(GameIni, FailedMoveLeavesNoHalfFileAndIsTriedAgain) {
    testing::write_file(layout_.game_dir / "qorn.ini", "[boot]\ngfx = headless\n");
    // A folder under the temporary file's name makes writing that file impossible, so the move
    // fails before Tervalis.ini comes into being.
    fs::create_directory(layout_.game_dir / "Tervalis.ini.tmp");
    ::testing::internal::CaptureStderr();
    // The new path is returned even though the move failed. The failure shows only on stderr, and
    // qorn.ini stays for the next attempt.
    EXPECT_EQ(game_ini_path(layout_.game_dir), ini());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("qorn.ini was not moved"), std::string::npos);
    EXPECT_FALSE(fs::exists(ini()));

    fs::remove(layout_.game_dir / "Tervalis.ini.tmp");
    EXPECT_EQ(game_ini_path(layout_.game_dir), ini());
    EXPECT_EQ(testing::slurp(ini()), "[boot]\ngfx = headless\n");

    // The byte 0xFF never occurs in UTF-8, so this file is not moved either, yet the answer is
    // still the new path.
    testing::write_file(dir_ / "other/qorn.ini", "bad \xff utf-8");
    EXPECT_EQ(game_ini_path(dir_ / "other"), dir_ / "other/Tervalis.ini");
    EXPECT_FALSE(fs::exists(dir_ / "other/Tervalis.ini"));
}

TEST_F(GameIni, TranslationFilesAreCopiedOnceFirstSourceWins) {
    // The locales folder beside package_tools is the first source and the repository's is the
    // second, so de.ini comes from the package.
    layout_.package_tools = dir_ / "launcher/tools";
    testing::write_file(dir_ / "launcher/locales/de.ini", "package de");
    testing::write_file(dir_ / "repo/locales/de.ini", "repo de");
    // The extension matches in either case, but whole names are compared exactly. FR.INI is
    // therefore copied although the player already has fr.ini, and the two stand side by side.
    testing::write_file(dir_ / "repo/locales/FR.INI", "repo fr");
    testing::write_file(dir_ / "repo/locales/readme.txt", "no");
    testing::write_file(layout_.game_dir / "locales/fr.ini", "player fr");
    ASSERT_TRUE(write_game_ini(layout_.game_dir, layout_).ok());
    EXPECT_EQ(testing::slurp(layout_.game_dir / "locales/de.ini"), "package de");
    EXPECT_EQ(testing::slurp(layout_.game_dir / "locales/FR.INI"), "repo fr");
    EXPECT_EQ(testing::slurp(layout_.game_dir / "locales/fr.ini"), "player fr");
    EXPECT_FALSE(fs::exists(layout_.game_dir / "locales/readme.txt"));

    // A copy that exists is not refreshed even when its source changes, since the player may have
    // edited it.
    testing::write_file(dir_ / "launcher/locales/de.ini", "newer package de");
    ASSERT_TRUE(write_game_ini(layout_.game_dir, layout_).ok());
    EXPECT_EQ(testing::slurp(layout_.game_dir / "locales/de.ini"), "package de");
}

TEST_F(GameIni, PackageModePathsAndAFailedReplace) {
    // Setting package_tools switches to the package's layout: exefs and both caches then lie under
    // the game folder instead of the repository.
    layout_.package_tools = dir_ / "launcher/tools";
    const auto keys = managed_ini_paths(layout_);
    ASSERT_EQ(keys.size(), 7u);
    EXPECT_EQ(keys[0], (ManagedKey{"fs", "exefs", d() + "/game/exefs"}));
    // An empty value marks a key to be blanked where a file has it. A new file gets no main line
    // at all.
    EXPECT_EQ(keys[1], (ManagedKey{"fs", "main", ""}));
    EXPECT_EQ(keys[5], (ManagedKey{"nvn", "shader_cache", d() + "/game/shader_cache/spirv"}));
    EXPECT_EQ(keys[6], (ManagedKey{"nvn", "bc7_cache", d() + "/game/shader_cache/bc7"}));

    // Turns Tervalis.ini into a folder with something in it, which a file cannot replace. What was
    // in the way must survive the failed write.
    testing::write_file(ini() / "in-the-way", "");
    const Status s = write_game_ini(layout_.game_dir, layout_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("cannot replace " + ini().string() + ": ", 0), 0u) << s.error();
    EXPECT_TRUE(fs::exists(ini() / "in-the-way"));
}

// A path the INI reader cannot take back as written is refused with the folder
// the player chose and what to choose instead, and nothing is written.
TEST_F(GameIni, APathTheIniCannotStoreNamesItsFolderAndWritesNothing) {
    const std::string quote = "a double quote (\") together with \";\", \"#\" or a blank at its end";
    struct Case {
        const char* folder; // which of the layout's folders gets the name
        std::string name;
        std::string holds;
        std::string advice;
    };
    // A double quote is refused here only in company: with ";" in the first case, "#" in the
    // second and an edge blank in the last. A line break is refused by itself. The advice differs
    // by folder, because the player changes each one in a different place.
    const Case cases[] = {
        {"game", "g \"x ;y", quote,
         "Choose a Run folder whose path has no double quote in Settings, Launcher."},
        {"repo", "r \"x #y", quote,
         "Choose a repository folder whose path has no double quote in Settings, Launcher."},
        {"dump", "d\nx", "a line break",
         "Move your game files to a folder whose path has no line break, then choose them again."},
        {"dump", "d \"x", quote,
         "Move your game files to a folder whose path has no double quote, then choose "
         "them again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l = layout_;
        const std::string folder = c.folder;
        fs::path named;
        // The assignment puts the folder in the layout and also remembers it, since the message
        // must name exactly that folder.
        if (folder == "game") named = l.game_dir = dir_ / c.name;
        if (folder == "repo") named = l.repo = dir_ / c.name;
        // The edge blank of the last case: the RomFS folder the dump check chose ends in one.
        if (folder == "dump")
            named = l.romfs = dir_ / c.name / (c.name.back() == 'x' && c.holds == quote ? "romfs " : "romfs");
        // The folder has to exist, so that a missing INI afterwards can only come from the
        // refusal.
        fs::create_directories(l.game_dir);
        // The message shows a line break as a backslash and an n, which keeps it on one line.
        const std::string shown = replace_all(named.string(), "\n", "\\n");
        const std::string why = "The folder " + shown + " cannot be used: its path holds " + c.holds +
                                ", which Tervalis.ini cannot store. " + c.advice;
        EXPECT_EQ(ini_paths_problem(l).value_or("none"), why);
        const Status s = write_game_ini(l.game_dir, l);
        EXPECT_EQ(s.ok() ? "written" : s.error(), why);
        EXPECT_FALSE(fs::exists(l.game_dir / "Tervalis.ini"));
    }
    // The counter-check: the ordinary layout has no problem to report.
    EXPECT_EQ(ini_paths_problem(layout_), std::nullopt);
}

} // namespace
} // namespace tervalis
