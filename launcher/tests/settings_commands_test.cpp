// The settings screen's commands: both INI files read into maps and edited
// line by line, and the upscaler file check over folders of empty files.
#include <gtest/gtest.h>

#include "command_router.h"
#include "launcher_config.h"
#include "layout.h"
#include "settings_commands.h"
#include "test_support.h"
#include "upscaler_files.h"

namespace tervalis {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The answer is read as soon as invoke_handler returns, so this fits only commands that answer
// before returning; a later answer would write to a dead local. `args` must be valid JSON, or
// ojson::parse throws.
Answer call_inline(App& app, const std::string& name, const std::string& args) {
    Answer got = Answer::error("no answer");
    EXPECT_TRUE(invoke_handler(app, name, ojson::parse(args), [&](Answer a) { got = std::move(a); }));
    return got;
}

// A checkout with its run folder outside it, named by the launcher settings.
class SettingsFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before save_config, so that the settings land below the temporary home. The variable
        // outlives the test, so each test that saves settings has to set it first.
        setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
        // Two empty files are enough for the folder to pass as a checkout; SettingsRepo below uses
        // a folder without them and gets errors.
        testing::write_file(home / "repo/recomp/games/qorn/config.py", "");
        testing::write_file(home / "repo/runtime/CMakeLists.txt", "");
        LauncherConfig config;
        config.repo_dir = (home / "repo").string();
        // Only named, not created: the tests start with a run folder that does not exist.
        config.game_dir = run.string();
        ASSERT_TRUE(save_config(config));
    }
    // `edits` is pasted in as raw JSON and must be a complete array. Only the body comes back:
    // "null" is success, and a failure is known by its sentence.
    std::string write(const std::string& edits) {
        return call_inline(app, "write_settings", "{\"edits\":" + edits + "}").body;
    }
    TempDir home;
    // Built from `home`, so it must be declared after it.
    fs::path run = home / "run";
    App app;
};

// CR LF line ends, blank lines and a comment behind a value: a writer that tidied any of these
// would fail the exact comparison below.
constexpr const char* kGameIni =
    "; settings of the game\r\n[qorn]\r\n; picture size\r\noutput = console   ; the docked size\r\n"
    "fps60 = 0\r\n\r\n[log]\r\nlevel = info\r\n";
// Plain LF line ends, unlike the game INI, so that one request can show that each file keeps its
// own.
constexpr const char* kControlsIni = "# play settings\n[display]\nwidth = 1280\nheight = 720\n";

TEST_F(SettingsFiles, ReadGivesBothMapsAndTheRunFolder) {
    ojson empty = ojson::parse(call_inline(app, "read_settings", "{}").body);
    // The dumped texts are compared, so the order of the keys counts as well as the values.
    EXPECT_EQ(empty.dump(), ojson({{"game_dir", run.string()},
                                   {"game_exists", false},
                                   {"controls_exists", false},
                                   {"game", ojson::object()},
                                   {"controls", ojson::object()}})
                                .dump());
    testing::write_file(run / "Tervalis.ini", kGameIni);
    testing::write_file(run / "controls.ini", kControlsIni);
    const ojson got = ojson::parse(call_inline(app, "read_settings", "{}").body);
    EXPECT_TRUE(got["game_exists"]);
    // Section and key are joined with a dot, and the comment behind the value is not part of it.
    // Values stay text, as "720" below shows.
    EXPECT_EQ(got["game"]["qorn.output"], "console");
    EXPECT_EQ(got["controls"]["display.height"], "720");
}

TEST_F(SettingsFiles, EditsChangeOnlyTheirLinesAndKeepComments) {
    testing::write_file(run / "Tervalis.ini", kGameIni);
    testing::write_file(run / "controls.ini", kControlsIni);
    // The two fps60 edits run in order, so 1 and then 0 leaves 0. The object form is accepted with
    // its extra "note" field. "Game" and "launcher" are not known file names: those edits are
    // skipped without an error, and level stays "info".
    EXPECT_EQ(write(R"([["game","qorn","output","2560x1440"],["game","qorn","fps60","1"],
      {"file":"controls","section":"display","key":"width","value":"1920","note":1},
      ["game","qorn","fps60","0"],["Game","log","level","debug"],["launcher","x","y","z"],
      ["game","audio","volume","1.50"]])"),
              "null");
    // The new value replaces only "console", and the spaces and comment behind it stay. The audio
    // section did not exist, so it is added at the end after a blank line, with CR LF.
    EXPECT_EQ(
        testing::slurp(run / "Tervalis.ini"),
        "; settings of the game\r\n[qorn]\r\n; picture size\r\noutput = 2560x1440   ; the docked size\r\n"
        "fps60 = 0\r\n\r\n[log]\r\nlevel = info\r\n\r\n[audio]\r\nvolume = 1.50\r\n");
    EXPECT_EQ(testing::slurp(run / "controls.ini"),
              "# play settings\n[display]\nwidth = 1920\nheight = 720\n");
}

TEST_F(SettingsFiles, MissingFilesAndRefusals) {
    // No edits: nothing is made.
    EXPECT_EQ(write("[]"), "null");
    EXPECT_FALSE(fs::exists(run / "Tervalis.ini"));
    // Controls without controls.ini fail and leave Tervalis.ini alone.
    const std::string no_controls = "controls.ini: does not exist yet. Start the game once so it creates it.";
    EXPECT_EQ(write(R"([["controls","display","vsync","0"]])"), no_controls);
    EXPECT_FALSE(fs::exists(run / "Tervalis.ini"));
    // Game edits land before the controls step fails; a new game INI uses CR LF.
    EXPECT_EQ(write(R"([["controls","display","vsync","0"],["game","qorn","fps60","1"]])"), no_controls);
    // The controls edit came first in the request, yet the game edit was written: the order of the
    // edits does not decide which file is handled first.
    EXPECT_EQ(testing::slurp(run / "Tervalis.ini"), "[qorn]\r\nfps60 = 1\r\n");
    // A name that would add lines to the file is refused and nothing of it is written.
    for (const char* bad : {R"([["game","qorn","fps60","0"],["game","qorn]\r\n[x","k","v"]])",
                            R"([["game","qorn","fps60","0"],["game","qorn","a\nb = 1\nc","v"]])"}) {
        // The first edit of each pair is valid and would set fps60 to 0. The file still says 1, so
        // the whole list is checked before anything is written.
        EXPECT_NE(write(bad), "null") << bad;
        EXPECT_EQ(testing::slurp(run / "Tervalis.ini"), "[qorn]\r\nfps60 = 1\r\n") << bad;
    }
    // A line break in a value is cleaned, never a new line.
    EXPECT_EQ(write(R"([["game","qorn","output","a\r\n[evil]"]])"), "null");
    // Both line break characters are dropped without a space in their place, so the bracket stays
    // inside the value. The new key goes to the end of its existing section.
    EXPECT_EQ(testing::slurp(run / "Tervalis.ini"), "[qorn]\r\nfps60 = 1\r\noutput = a[evil]\r\n");
}

TEST(SettingsRepo, NoCheckoutAnswersTheRepositorySentence) {
    TempDir home;
    setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    LauncherConfig config;
    config.repo_dir = home.path().string(); // not a checkout
    ASSERT_TRUE(save_config(config));
    App app;
    // The last two requests leave xessDir out and pass it as null. Both must get as far as the
    // repository check instead of failing on their arguments.
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"read_settings", "{}"},
             {"write_settings", R"({"edits":[["game","a","b","c"]]})"},
             {"upscaler_files", R"({"fsrDir":"","dlssDir":"","frameGenDlss":false})"},
             {"upscaler_files", R"({"fsrDir":"","dlssDir":"","xessDir":null,"frameGenDlss":true})"}}) {
        const Answer a = call_inline(app, name, args);
        EXPECT_EQ(a.kind, Answer::Kind::Error) << name;
        // The expected text comes from repo_problem itself, so this fixes which error is given,
        // not its wording.
        EXPECT_EQ(a.body, repo_problem(config)) << name << " " << args;
    }
}

// Folders of empty files: the game's executable folder, the launcher's, the run folder.
class UpscalerCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root / "launcher");
        // A setting for the whole process. The launcher file itself is not created; only its
        // folder matters to the search.
        set_launcher_exe_path(root / "launcher/Tervalis-launcher");
    }
    // Without this reset, later tests in the same process would search a temporary folder that is
    // already deleted.
    void TearDown() override { set_launcher_exe_path(std::nullopt); }
    void files(const fs::path& dir, std::initializer_list<const char*> names) {
        for (const char* n : names)
            testing::write_file(dir / n, "");
    }
    UpscalerFiles check(UpscalerQuery q = {}) {
        return check_upscaler_files(q, root / "run", root / "bin/Tervalis.exe");
    }
    // Filled by position, so a change to the field order of UpscalerQuery must be followed here.
    static UpscalerQuery dirs(std::string fsr, std::string dlss = "") {
        return {std::move(fsr), std::move(dlss), "", false};
    }
    std::string s(const fs::path& p) const { return p.string(); }
    TempDir root;
};

TEST_F(UpscalerCheck, NothingAnywhereNamesEveryFolderLooked) {
    const UpscalerFiles f = check();
    const std::string r = root.path().string();
    // The folders are named in search order: the game's executable, the launcher, the run folder.
    // They are listed even though none of them exists.
    EXPECT_EQ(f.fsr_upscaling,
              (FileCheck{false, "amd_fidelityfx_upscaler_vk.dll not found in " + r + "/bin/upscalers/fsr, " +
                                    r + "/launcher/upscalers/fsr, " + r + "/run/upscalers/fsr"}));
    // XeSS has a fourth place, searched last: directly beside the game's executable.
    EXPECT_EQ(f.xess.detail, "libxess.dll not found in " + r + "/bin/upscalers/xess, " + r +
                                 "/launcher/upscalers/xess, " + r + "/run/upscalers/xess, " + r + "/bin");
    EXPECT_TRUE(f.dlss_unused.empty());
    const ojson j = upscaler_files_json(f);
    std::vector<std::string> order;
    for (const auto& [k, v] : j.items())
        order.push_back(k);
    EXPECT_EQ(order, (std::vector<std::string>{"fsr_upscaling", "fsr_framegen", "dlss", "dlss_framegen",
                                               "dlss_unused", "xess"}));
}

TEST_F(UpscalerCheck, FsrGroupsAndXessBesideTheGame) {
    files(root / "run/upscalers/fsr", {"amd_fidelityfx_upscaler_vk.dll"});
    files(root / "bin", {"libxess.dll"});
    UpscalerFiles f = check();
    // When something is found, the detail holds its folder, not the file's path.
    EXPECT_EQ(f.fsr_upscaling, (FileCheck{true, s(root / "run/upscalers/fsr")}));
    EXPECT_FALSE(f.fsr_framegen.found);
    EXPECT_EQ(f.xess, (FileCheck{true, s(root / "bin")}));
    // The one library of the full SDK serves both, and an earlier folder wins.
    files(root / "launcher/upscalers/fsr", {"amd_fidelityfx_vk.dll"});
    f = check();
    // The library in the run folder is still there, but the launcher's folder comes before it in
    // the search order.
    EXPECT_EQ(f.fsr_upscaling, (FileCheck{true, s(root / "launcher/upscalers/fsr")}));
    EXPECT_EQ(f.fsr_framegen, (FileCheck{true, s(root / "launcher/upscalers/fsr")}));
    // A setting naming the library itself checks its folder first.
    files(root / "mine", {"amd_fidelityfx_vk.dll"});
    EXPECT_EQ(check(dirs((root / "mine/amd_fidelityfx_vk.dll").string())).fsr_framegen,
              (FileCheck{true, s(root / "mine")}));
}

TEST_F(UpscalerCheck, StreamlineFolderChoiceMissingFilesAndUnusedOnes) {
    const fs::path sl = root / "launcher/upscalers/streamline";
    files(sl, {"sl.interposer.dll", "sl.dlss.dll"});
    UpscalerFiles f = check();
    // Two of the four needed files are present, so the answer names the folder and what it lacks.
    // A folder with none of them gets the "not found" sentence below.
    EXPECT_EQ(f.dlss, (FileCheck{false, s(sl) + " lacks sl.common.dll, nvngx_dlss.dll"}));
    // A configured folder without the files is the only one reported.
    files(root / "empty", {"readme.txt"});
    files(sl, {"sl.common.dll", "nvngx_dlss.dll"});
    EXPECT_TRUE(check().dlss.found);
    // The launcher's folder holds a complete set at this point, but it is not used as a fallback
    // for the configured one.
    EXPECT_EQ(check(dirs("", (root / "empty").string())).dlss,
              (FileCheck{false, "the Streamline files not found in " + s(root / "empty")}));
    // Unused files: never-used ones always, frame-generation ones unless it is chosen.
    files(sl, {"sl.dlss_g.dll", "sl.reflex.dll", "sl.pcl.dll", "nvngx_dlssg.dll", "NvLowLatencyVk.dll",
               "sl.nis.dll"});
    f = check();
    EXPECT_TRUE(f.dlss_framegen.found);
    // The list follows the checker's own order, not the order in which the files were made.
    // sl.pcl.dll is on disk too but is not expected here.
    EXPECT_EQ(f.dlss_unused, (std::vector<std::string>{"sl.nis.dll", "sl.dlss_g.dll", "sl.reflex.dll",
                                                       "nvngx_dlssg.dll", "NvLowLatencyVk.dll"}));
    UpscalerQuery fg;
    fg.frame_gen_dlss = true;
    EXPECT_EQ(check(fg).dlss_unused, (std::vector<std::string>{"sl.nis.dll"}));
    // Naming the interposer itself checks that folder.
    EXPECT_EQ(check(dirs("", (sl / "sl.interposer.dll").string())).dlss, (FileCheck{true, s(sl)}));
}

TEST_F(UpscalerCheck, TheLauncherFolderAsTheGamesFolderIsListedOnce) {
    // A blank setting counts as none. The other candidates all lead to the launcher's folder, so
    // three equal paths shrink to one.
    const auto dirs = upscaler_dirs(" ", "fsr", root / "launcher", root / "launcher/Tervalis.exe");
    EXPECT_EQ(dirs, (std::vector<fs::path>{root / "launcher/upscalers/fsr"}));
}

} // namespace
} // namespace tervalis
