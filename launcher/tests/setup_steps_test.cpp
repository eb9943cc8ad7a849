// The step list's done-checks, the Windows command lines built from the tool
// table, the Set up screen's tool check, and the set-up commands' refusals.
#include <gtest/gtest.h>

#include "app.h"
#include "command_router.h"
#include "game_ini.h"
#include "ini.h"
#include "setup/commands.h"
#include "setup/hook_sites.h"
#include "setup/steps.h"
#include "setup/tool_commands.h"
#include "setup_paths.h"
#include "standin_support.h"
#include "text.h"

namespace tervalis::setup {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Builds a bare 256-byte module header: 4 bytes of magic, 8 zero bytes, the flags at offset 12,
// then 240 zero bytes. There is no code behind it, which is enough for checks that read only the
// header.
std::string nso(uint32_t flags) {
    std::string h = "NSO0";
    h.append(8, '\0');
    // Low byte first whatever the host's byte order: 0x80 becomes 80 00 00 00.
    for (int i = 0; i < 4; ++i)
        h += static_cast<char>((flags >> (8 * i)) & 0xFF);
    return h + std::string(240, '\0');
}

// SetUp only fills in paths and writes nothing, so each test starts with no step done and adds the
// files it needs. With package_tools left unset, setup_steps gives the checkout's table.
class Steps : public ::testing::Test {
  protected:
    void SetUp() override {
        l.repo = t / "repo";
        l.game_dir = t / "game";
        l.exefs = t / "dump" / "exefs";
        l.romfs = t / "dump" / "romfs";
    }
    // Writes all six modules with the same flags, then source.txt, which ties them to the dump
    // they came from. The padding, CRLF and second line make sure that only the trimmed first line
    // is compared with the dump's path.
    void prepared_exefs(uint32_t flags = 0) {
        for (const char* m : {"main", "sdk", "subsdk0", "subsdk1", "subsdk2", "rtld"})
            write_file(exefs_dir(l) / m, nso(flags));
        write_file(exefs_dir(l) / "source.txt", "  " + l.exefs.string() + " \r\nsecond line\n");
    }
    // Builds the step list afresh on each call, so it sees files changed since the last one. An
    // unknown id gives "absent", which fails the comparison instead of reading past the list.
    std::string state_of(const std::string& id, const std::optional<std::string>& running = std::nullopt) {
        for (const SetupStep& s : setup_steps(l, running))
            if (s.id == id) return s.state;
        return "absent";
    }
    TempDir t;
    Layout l;
};

TEST_F(Steps, TablesAndTheRunningRow) {
    const auto checkout = setup_steps(l, std::nullopt);
    std::vector<std::string> ids;
    for (const auto& s : checkout)
        ids.push_back(s.id + ":" + s.title);
    // The order is part of the check: the lift row's index 2 is used directly by other tests here.
    EXPECT_EQ(ids,
              (std::vector<std::string>{"python:Python environment", "exefs:Game code from your dump",
                                        "lift:Recompile the game code", "textures:Texture transcoder sources",
                                        "exe:Build Tervalis", "harness:Shader translator",
                                        "shaders:Translate the shaders", "ini:Write Tervalis.ini"}));
    prepared_exefs();
    EXPECT_EQ(state_of("exefs"), "done");
    EXPECT_EQ(state_of("exefs", "exefs"), "running") << "a running finished step shows running";
    // Setting package_tools switches setup_steps to the shorter table. It has no "python" row, so
    // that running id must match nothing rather than mark some other row.
    l.package_tools = t / "pkg";
    const auto package = setup_steps(l, "python"); // start_setup's id in both modes
    ASSERT_EQ(package.size(), 3u);
    for (const auto& s : package)
        EXPECT_NE(s.state, "running");
    EXPECT_EQ(package[0].title, "Recompile the game code from your dump");
}

TEST_F(Steps, ExefsNeedsPlainNsoFromThisDump) {
    struct Case {
        uint32_t flags;
        bool done;
    };
    // Bits 1, 2, 4 and 0x80 each make a module unusable on their own, while 0x8 is let through.
    // All six modules get the same flags in each pass.
    for (const Case c : {Case{0, true}, Case{0x8, true}, Case{0x80, false}, Case{1, false}, Case{2, false},
                         Case{4, false}}) {
        prepared_exefs(c.flags);
        EXPECT_EQ(exefs_done(l), c.done) << c.flags;
    }
    fs::remove(exefs_dir(l) / "source.txt");
    EXPECT_FALSE(exefs_done(l));
    // Puts flags 0 back after the loop's last value of 4, so the refusal below can come only from
    // source.txt naming another folder.
    prepared_exefs();
    write_file(exefs_dir(l) / "source.txt", "/elsewhere\n");
    EXPECT_FALSE(exefs_done(l));
}

TEST_F(Steps, LiftLibrariesMustBeNewerThanMain) {
    prepared_exefs();
    // Written after the modules, so no library is older than its module.
    for (const char* m : {"main", "sdk", "subsdk0", "subsdk1", "subsdk2", "rtld"})
        write_file(lift_build_dir(l.repo) / lifted_lib_name(m), "lib");
    EXPECT_TRUE(lift_done(l));
    const fs::path lib = lift_build_dir(l.repo) / lifted_lib_name("main");
    // Ten seconds before main's own time, not before the clock, so the library is older for
    // certain. One stale library is enough to undo the whole step.
    fs::last_write_time(lib, *modified_time(exefs_dir(l) / "main") - std::chrono::seconds(10));
    EXPECT_FALSE(lift_done(l));
    fs::remove(exefs_dir(l) / "main");
    EXPECT_TRUE(lift_done(l)) << "no time on main: presence is enough";
    // The lift row also waits for the mods' hook sites.
    write_file(repo_main_sites(l.repo), "inline 0x7100000100\n");
    write_file(l.game_dir / "mods" / "m" / "exefs" / "a.sites",
               "@nsobid 0000000000000000\nmidhook 0x7100000400\n");
    const auto lift = setup_steps(l, std::nullopt).at(2);
    EXPECT_EQ(lift.state, "todo");
    EXPECT_EQ(lift.detail, "new hook sites from m: Set up lifts the game with them");
    // Without its @nsobid line the list cannot be merged, so the row shows the merge's error in
    // place of the mod's name.
    write_file(l.game_dir / "mods" / "m" / "exefs" / "a.sites", "midhook 0x7100000400\n");
    EXPECT_EQ(setup_steps(l, std::nullopt).at(2).detail,
              "m/exefs/a.sites has no @nsobid line (the build ID of the main its sites are for)");
}

TEST_F(Steps, IniMatchesSlashedAndGameRelativePaths) {
    EXPECT_FALSE(ini_done(l)) << "no Tervalis.ini";
    ASSERT_TRUE(write_game_ini(l.game_dir, l));
    EXPECT_TRUE(ini_done(l));
    const fs::path ini = game_ini_path(l.game_dir);
    // Read once and then changed step by step: each write below also carries the earlier changes,
    // so the edits must stay in this order.
    IniDoc doc = *ini_read_file(ini);
    // What the headless prepare writes: paths relative to the game folder.
    ASSERT_TRUE(ini_set(doc, "fs", "mods", "mods"));
    // From the game folder t/game, "../repo" is t/repo. With the backslash read as a slash and
    // "./" dropped, this is t/repo/work/shaders/spirv, the same folder the layout gives.
    ASSERT_TRUE(ini_set(doc, "nvn", "shader_cache", "../repo/work\\shaders/./spirv"));
    ASSERT_TRUE(ini_write_text(ini, ini_render(doc)));
    EXPECT_TRUE(ini_done(l));
    // On Linux a backslash is an ordinary file name character, so the comparison has to convert it
    // itself; the path library will not.
    ASSERT_TRUE(ini_set(doc, "fs", "romfs", replace_all(l.romfs.string(), "/", "\\")));
    ASSERT_TRUE(ini_write_text(ini, ini_render(doc)));
    EXPECT_TRUE(ini_done(l)) << "backslashes match forward slashes";
    // Resolves to a folder beside the expected mods folder. All the other keys still match, so
    // this one alone makes the check fail.
    ASSERT_TRUE(ini_set(doc, "fs", "mods", "other-mods"));
    ASSERT_TRUE(ini_write_text(ini, ini_render(doc)));
    EXPECT_FALSE(ini_done(l));
}

// Every command line as the Windows launcher runs it, byte for byte.
TEST(ToolCommands, WindowsLinesFromTheTable) {
    // The tool names are passed in as a table, which lets the Windows lines be checked on any
    // host.
    const auto& w = platform::kWindowsToolNames;
    const std::string repo = "C:\\Tervalis", game = "D:\\Games\\Tervalis", pkg = "D:\\Games\\Tervalis\\tools";
    struct Case {
        Command command;
        const char* line;
    };
    // The expected lines are raw strings, so their doubled backslashes are real: quoted_command
    // puts every argument in quotes and doubles each backslash. A folder ending in a backslash
    // must not gain a second separator, and no CPU choice leaves out "--cpu". The extractor's 12
    // jobs are cut to 8, while the translator gets its 12 unchanged. The translator's first flag
    // picks between running the program itself and going through dotnet.
    const Case cases[] = {
        {python_import_check("C:\\Tervalis\\tools\\.venv\\Scripts\\python.exe"),
         R"("C:\\Tervalis\\tools\\.venv\\Scripts\\python.exe" "-I" "-c" "import dwix, lz4, capstone, unicorn, elftools, zstandard")"},
        {uv_venv_command("uv.exe"), R"("uv.exe" "venv" "tools/.venv" "--python" "3.13")"},
        {uv_pip_command("uv.exe"),
         R"("uv.exe" "pip" "install" "--python" "tools/.venv" "-r" "recomp/requirements.txt")"},
        {prepare_exefs_command("py.exe", "E:\\dump\\exefs", "C:\\Tervalis\\game\\dump\\exefs"),
         R"("py.exe" "-I" "tools/nso/prepare_exefs.py" "--exefs" "E:\\dump\\exefs" "--out" "C:\\Tervalis\\game\\dump\\exefs")"},
        {lift_command(w, 7, "C:\\Tervalis\\recomp\\games\\qorn\\main.sites"),
         R"("cmd.exe" "/d" "/c" "recomp\\scripts\\build_game.cmd" "qorn")"},
        {textures_command(w, "pwsh.exe"),
         R"("pwsh.exe" "-NoProfile" "-ExecutionPolicy" "Bypass" "-File" "tools/textures/scripts/fetch_third_party.ps1")"},
        {exe_command(w, "powershell.exe", 7, repo + "\\work\\build\\qorn"),
         R"("powershell.exe" "-NoProfile" "-ExecutionPolicy" "Bypass" "-File" "game-build\\scripts\\build_qorn.ps1" "-Jobs" "7" "-LibDir" "C:\\Tervalis\\work\\build\\qorn")"},
        {git_clone_command("git.exe", "https://example.invalid/t.git",
                           "C:\\Tervalis\\work\\refs\\translator"),
         R"("git.exe" "clone" "--filter=blob:none" "--no-checkout" "https://example.invalid/t.git" "C:\\Tervalis\\work\\refs\\translator")"},
        {git_checkout_command("git.exe", "C:\\src"),
         R"("git.exe" "-C" "C:\\src" "checkout" "a82350bb774f70fcbd41c9987bf67a3775409963")"},
        {stage_translator_command(w, "pwsh.exe", "C:\\src"),
         R"("pwsh.exe" "-NoProfile" "-ExecutionPolicy" "Bypass" "-File" "tools\\shaders\\scripts\\setup_translator.ps1" "C:\\src")"},
        {harness_build_command(w),
         R"("dotnet" "build" "tools\\shaders\\harness\\SpirvHarness.csproj" "-c" "Release")"},
        {package_build_command(w, "py.exe", pkg, "E:\\dump\\exefs", game, 7, "compat"),
         R"("py.exe" "-I" "D:\\Games\\Tervalis\\tools\\build\\qorn_build.py" "--exefs" "E:\\dump\\exefs" "--game" "D:\\Games\\Tervalis" "--jobs" "7" "--cpu" "compat")"},
        {package_check_command(w, "py.exe", pkg + "\\", game, std::nullopt),
         R"("py.exe" "-I" "D:\\Games\\Tervalis\\tools\\build\\qorn_build.py" "--check" "--game" "D:\\Games\\Tervalis")"},
        {extract_command("py.exe", "x.py", "E:\\romfs", "m", "e", "c", 12),
         R"("py.exe" "-I" "x.py" "--romfs" "E:\\romfs" "--main" "m" "--exefs" "e" "--out" "c" "--jobs" "8" "--progress")"},
        {translator_command_for(w, false, "h.dll", "c", "s", 12, true, false),
         R"("dotnet" "h.dll" "--batch" "c" "--out" "s" "--jobs" "12" "--no-float64" "--no-divergent-barriers")"},
        {translator_command_for(w, true, "h.exe", "c", "s", 3, false, true),
         R"("h.exe" "--batch" "c" "--out" "s" "--jobs" "3" "--no-val")"},
        {edit_command("py.exe", "l.py", "s", "e"), R"("py.exe" "-I" "l.py" "--spirv" "s" "--out" "e")"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quoted_command(c.command), c.line);
    // The job count and site list reach the build script through the environment, so the quoted
    // line above cannot show them.
    EXPECT_EQ(lift_command(w, 7, "S").env,
              (std::vector<std::pair<std::string, std::string>>{{"NX_JOBS", "7"}, {"QORN_SITES", "S"}}));
    // args leaves out the program, so index 11 is the value after "--jobs". Three is under the cap
    // of 8 and passes through.
    EXPECT_EQ(extract_command("p", "x", "r", "m", "e", "c", 3).args.at(11), "3");
    // Here: the shell script and no ".exe".
    EXPECT_EQ(quoted_command(lift_command(platform::kPosixToolNames, 2, "S")),
              R"("sh" "recomp/scripts/build_game.sh" "qorn")");
}

TEST(ToolCheck, RowsVersionsAndFallThrough) {
    TempDir t;
    // Writes a shell script that prints a version line in clang's form. It needs the execute
    // permission because a program's version is learned by running it.
    const auto clang = [&](const fs::path& at, const char* version) {
        write_file(at, std::string("#!/bin/sh\necho 'Debian clang version ") + version + " (x)'\n");
        fs::permissions(at, fs::perms::owner_all);
    };
    clang(t / "toolchain" / "llvm" / "bin" / "clang-cl", "21.1.8");
    // NX_LLVM points to a folder that exists but holds no clang, so the search has to go on to
    // NX_TOOLCHAIN.
    fs::create_directories(t / "empty-llvm");
    // An empty file will do: the Git row only needs the program to be found, not a version from
    // it.
    write_file(t / "bin" / "git", "");
    // Hides the host's own tools on PATH. The clang script still runs, since it names /bin/sh by
    // its full path and echo is built into the shell.
    ScopedEnv path("PATH", (t / "bin").c_str());
    ScopedEnv llvm("NX_LLVM", (t / "empty-llvm").c_str());
    ScopedEnv toolchain("NX_TOOLCHAIN", (t / "toolchain").c_str());
    const auto rows = tool_check();
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0]["name"], "Visual Studio C++ tools");
    EXPECT_EQ(rows[0]["ok"], false) << "no such program here";
    // The program is reported even though its version is refused, so "found" and "ok" have to be
    // read separately.
    EXPECT_EQ(rows[1]["found"], (t / "toolchain" / "llvm" / "bin" / "clang-cl").string());
    EXPECT_EQ(rows[1]["ok"], false) << "clang 21 is too old";
    EXPECT_EQ(rows[6]["name"], "Git");
    EXPECT_EQ(rows[6]["found"], (t / "bin" / "git").string());
    EXPECT_EQ(rows[6]["ok"], true);
    EXPECT_EQ(rows[4]["ok"], false);
    // A missing tool has an empty string here, not null.
    EXPECT_EQ(rows[4]["found"], "");
    // Same path, new version: 21 fails and 22 passes. It also shows that the result is not kept
    // from the earlier call.
    clang(t / "toolchain" / "llvm" / "bin" / "clang-cl", "22.0.0");
    EXPECT_EQ(tool_check()[1]["ok"], true);
    // Debian's versioned LLVM folders: the newest first, names that are no version skipped.
    for (const char* v : {"llvm-9", "llvm-14", "llvm-22", "llvm-x", "llvm-"})
        fs::create_directories(t / "lib" / v / "bin");
    // Sorted by number, not as text, where "llvm-9" would come before "llvm-22". "llvm-x" and
    // "llvm-" have no number and are dropped.
    EXPECT_EQ(expand_version_folders((t / "lib/llvm-*/bin").string()),
              (std::vector<fs::path>{t / "lib/llvm-22/bin", t / "lib/llvm-14/bin", t / "lib/llvm-9/bin"}));
    // A pattern without a match gives an empty list, while a path without a star comes back as the
    // single entry.
    EXPECT_EQ(expand_version_folders((t / "none-*").string()), std::vector<fs::path>{});
    EXPECT_EQ(expand_version_folders("/usr/local/bin"), std::vector<fs::path>{fs::path("/usr/local/bin")});
    // A number has to follow "version". Words before "clang", such as a distribution's name, do
    // not matter, and only the part before the first dot counts.
    EXPECT_EQ(clang_major_version("clang version x"), std::nullopt);
    EXPECT_EQ(clang_major_version("Ubuntu clang version 19.1.1"), 19);
}

class Commands : public ::testing::Test {
  protected:
    // Sends the launcher's configuration to a temp folder, so save_config below neither reads nor
    // overwrites the user's own settings.
    void SetUp() override { setenv("XDG_CONFIG_HOME", home.path().c_str(), 1); }
    // Runs a command by name as the interface would, with empty arguments. The reply is stored
    // through a reference to a local, so the handler must answer before invoke_handler returns; a
    // later answer would write to a dead variable.
    Answer call(const std::string& name) {
        Answer got;
        EXPECT_TRUE(invoke_handler(app, name, ojson::object(), [&](Answer a) { got = std::move(a); }));
        return got;
    }
    TempDir home;
    App app;
};

TEST_F(Commands, StatusBeforeAnySetupAndRefusals) {
    const auto status = ojson::parse(call("setup_status").body);
    // Compared as text, so the order of the keys and the empty starting values are both fixed.
    EXPECT_EQ(status["progress"].dump(), R"({"state":"idle","step":"","done":0,"total":0,"message":""})");
    std::vector<std::string> keys;
    for (auto it = status.begin(); it != status.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"progress", "steps", "complete", "tools", "log", "jobs",
                                              "package", "cpu_problem", "cpu_note", "cut_off"}));
    // The key is there with null when there is nothing to tell; the key list above would fail if
    // it were left out.
    EXPECT_EQ(status["cut_off"], nullptr);
    EXPECT_EQ(status["complete"], false);
    EXPECT_EQ(status["tools"].size(), 7u);
    {
        // The block ends the variable's life here, so the compat setting does not reach the later
        // calls.
        ScopedEnv flavour("QORN_BUILD_CPU", "compat");
        EXPECT_NE(ojson::parse(call("setup_status").body)["cpu_note"], nullptr);
    }
    // Refused with the folder sentence while no dump is chosen; a running
    // set-up refuses a second start and keeps its status.
    TempDir repo;
    // Two empty files are all this checkout holds, and they are enough for start_setup to get as
    // far as asking for the game files.
    write_file(repo / "recomp/games/qorn/config.py", "");
    write_file(repo / "runtime/CMakeLists.txt", "");
    LauncherConfig config;
    config.repo_dir = repo.path().string();
    ASSERT_TRUE(save_config(config));
    EXPECT_EQ(call("start_setup").body, "Choose your game files first.");
    // Only main has a module header; the other modules are empty files. With the romfs folder this
    // passes the dump check, so the next refusal is about the running set-up.
    write_file(repo / "dump/exefs/main", nso(0));
    for (const char* m : {"sdk", "subsdk0", "subsdk1", "subsdk2", "rtld"})
        write_file(repo / "dump/exefs" / m, "");
    fs::create_directories(repo / "dump/romfs");
    config.dump_dir = (repo / "dump").string();
    ASSERT_TRUE(save_config(config));
    {
        // Stands in for a set-up under way without starting one. The block frees the mutex before
        // the calls below, which read the same status.
        std::lock_guard lock(app.setup->status_mutex);
        app.setup->status = {"running", "lift", 3, 9, "Recompiling"};
    }
    const Answer refused = call("start_setup");
    EXPECT_EQ(refused.kind, Answer::Kind::Error);
    EXPECT_EQ(refused.body, "Setup is already running.");
    // The refused start must leave the running set-up's status alone; a reset would have cleared
    // this message.
    EXPECT_EQ(app.setup->get_status().message, "Recompiling");
    const auto steps = ojson::parse(call("setup_status").body)["steps"];
    EXPECT_EQ(steps.size(), 8u);
    // Index 2 is the lift row, marked running because the status set above names "lift" as its
    // step.
    EXPECT_EQ(steps[2]["state"], "running");
    EXPECT_EQ(call("cancel_setup").body, "null");
    // No work is running, so the test looks at the flag itself: the command only asks for a stop
    // and answers at once. skip_pipelines does the same with its own flag.
    EXPECT_TRUE(app.setup->cancel_requested.load());
    EXPECT_EQ(call("skip_pipelines").body, "null");
    EXPECT_TRUE(app.pipeline_stop.load());
}

} // namespace
} // namespace tervalis::setup
