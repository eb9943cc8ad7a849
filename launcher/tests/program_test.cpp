// Runs the Tervalis-launcher program itself in child processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fs/nup_builder.h"
#include "qorn_revision.h"
#include "qorn_version.h"
#include "standin_support.h"
#include "system_needs.h"
#include "test_support.h"

namespace tervalis {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Dumping the text as JSON adds the quotes and escapes, so a path can be put into hand-written
// JSON whatever characters it holds.
std::string nlohmann_quote(const std::string& s) {
    return nlohmann::json(s).dump();
}

// Runs the program with a settings folder of the test's own, so the user's launcher.json is
// neither read nor changed, and with a fixed build flavour. `args` goes to the shell unquoted and
// may hold several words. Error output is joined to the normal output, so the callers can compare
// error sentences too.
std::string run(const fs::path& exe, const std::string& args, const fs::path& config_home, int* status) {
    // No display: nothing run here may need one.
    return testing::run_command(
        "env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME=" + testing::shell_quote(config_home.string()) +
            " QORN_BUILD_CPU=compat " + testing::shell_quote(exe.string()) + " " + args + " 2>&1",
        status);
}

TEST(LauncherProgram, VersionHelpAndPrepareWithoutGameNeedNoDisplay) {
    TempDir home;
    // Starts at a value that no check expects, so a status that was never filled in cannot pass
    // for success.
    int status = -1;
    // The literals and the two macros join into one string, and the whole output must equal it: a
    // stray warning would fail the test.
    EXPECT_EQ(run(TERVALIS_LAUNCHER_EXE, "--version", home.path(), &status),
              "Tervalis-launcher " QORN_VERSION " (" QORN_REVISION ")\n");
    EXPECT_EQ(status, 0);
    // Help must also win when it comes after another mode's option, as in the third case.
    for (const char* help : {"--help", "-h", "--browser-bridge --help"}) {
        const std::string out = run(TERVALIS_LAUNCHER_EXE, help, home.path(), &status);
        EXPECT_EQ(status, 0) << help;
        EXPECT_TRUE(out.starts_with("Tervalis-launcher " QORN_VERSION " (" QORN_REVISION ")\n")) << out;
        for (const char* option : {"usage: Tervalis-launcher [options]", "--prepare --game", "--report",
                                   "--browser-bridge", "--no-window", "--version"})
            EXPECT_NE(out.find(option), std::string::npos) << option << " in " << out;
    }
    // `--prepare` is honoured behind `--window`: the answer is the headless set-up's complaint
    // about the missing game files.
    EXPECT_EQ(run(TERVALIS_LAUNCHER_EXE, "--window --prepare", home.path(), &status),
              "No game files were given: --prepare needs --game <your dump folder or .nup file>.\n");
    EXPECT_EQ(status, 1);
}

TEST(LauncherProgram, ReportsTheLayoutItResolves) {
    TempDir dir;
    const fs::path repo = dir / "repo";
    // The launcher runs from repo/build and has to work out the repository from there; these two
    // empty files give the folder the look of a checkout.
    testing::write_file(repo / "recomp/games/qorn/config.py", "");
    testing::write_file(repo / "runtime/CMakeLists.txt", "");
    // The file is built by length, since a literal with zero bytes would end at the first of them:
    // 4 letters and 80 zeros make 84 bytes.
    for (const char* m : {"main", "sdk", "subsdk0", "subsdk1", "subsdk2", "rtld"})
        testing::write_file(dir / "dump/exefs" / m, std::string("NSO0") + std::string(80, '\0'));
    fs::create_directories(dir / "dump/romfs");
    // Lies where the program looks below XDG_CONFIG_HOME, which `run` sets to the `home` folder.
    // The dump is known to the launcher through this setting alone.
    testing::write_file(dir / "home/com.tervalis.launcher/launcher.json",
                        "{\"dump_dir\": " + nlohmann_quote((dir / "dump").string()) + "}");
    fs::create_directories(repo / "build");
    // A copy, because the report depends on where the program lies; run in its own place it would
    // describe the real build tree.
    fs::copy_file(TERVALIS_LAUNCHER_EXE, repo / "build/Tervalis-launcher");
    int status = -1;
    const std::string out = run(repo / "build/Tervalis-launcher", "--report", dir / "home", &status);
    EXPECT_EQ(status, 0) << out;
    // The parts are looked for separately, so other lines may be added to the report. "compat"
    // comes from the environment that `run` sets.
    for (const std::string& want :
         {"repository     " + repo.string() + "\n", "game folder    " + (repo / "work/play").string() + "\n",
          std::string("build flavour  compat\n"), "exefs          " + (dir / "dump/exefs").string() + "\n",
          std::string("dlc            none\n")})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\nin:\n" << out;
}

// What the launcher is and where the runtime the game loads must be: beside the
// launcher in a release package, in the prefix's library folder when installed.
TEST(LauncherProgram, ReportsWhatItIsAndWhetherTheRuntimeIsThere) {
    TempDir dir;
    // A layout to create and the report lines it must give. The files are written empty before the
    // launcher is copied in and run.
    struct Case {
        const char* what;
        fs::path launcher_dir;
        std::vector<fs::path> files;
        std::vector<std::string> want;
        std::string path = ""; // PATH when set
    };
    // The cases share these folders and run in order, so what one case creates stays for the later
    // ones.
    const fs::path pkg = dir / "pkg", prefix = dir / "prefix", broken = dir / "broken";
    // Marks the folder as a release package, the same way as the first case marks `pkg`.
    testing::write_file(broken / "tools/build/qorn_build.py", "");
    // A loader check that finds two libraries missing: one the runtime links, one it does not.
    testing::write_file(
        dir / "ldd-bin/ldd",
        "#!/bin/sh\nprintf '\\tlibdav1d.so.6 => not found\\n\\tlibvpx.so.7 => not found\\n'\n");
    // The script has a folder of its own, so a case can put just this `ldd` in front of the
    // system's.
    fs::permissions(dir / "ldd-bin/ldd", fs::perms::owner_all);
    // A real library whose dependency is absent, under the runtime's name: the file is there, yet
    // the game could not load it.
    fs::copy_file(TERVALIS_NEEDS_ABSENT, broken / "libqorn_rt.so");
    // As the whole PATH, this empty folder makes curl, bsdtar and xdg-open impossible to find.
    fs::create_directories(dir / "nothing");
    const std::string missing_pkg = "The game's runtime libqorn_rt.so is missing from " + pkg.string() +
                                    ": the game cannot start without it. Extract the release zip again so "
                                    "it is complete.";
    // The order counts. The first case needs `pkg` without its runtime; the second adds the file,
    // and the last two rely on it being there. A missing library is named with a Debian package
    // where one is known (libdav1d.so.6) and without one otherwise (libvpx.so.7).
    const Case cases[] = {
        {"package without its runtime",
         pkg,
         {pkg / "tools/build/qorn_build.py"},
         {"mode           release package\n", "runtime        " + missing_pkg + "\n"}},
        {"whole package",
         pkg,
         {pkg / "libqorn_rt.so"},
         {"runtime        " + (pkg / "libqorn_rt.so").string() + "\n"}},
        {"installed",
         prefix / "bin",
         {prefix / "include/qorn/entry.h", prefix / "lib/libqorn_rt.so"},
         {"mode           installed in " + prefix.string() + "\n",
          "runtime        " + (prefix / "lib/libqorn_rt.so").string() + "\n"}},
        {"a library the runtime needs is missing",
         broken,
         {},
         {"missing        libtervalis_absent_dep.so is missing: libqorn_rt.so needs it, so the game cannot "
          "start.\n"}},
        {"a system library is named with its Debian package",
         pkg,
         {},
         {"missing        libdav1d.so.6 is missing (Debian package libdav1d6): libqorn_rt.so needs it, so "
          "the "
          "game cannot start.\n",
          "missing        libvpx.so.7 is missing: libqorn_rt.so needs it, so the game cannot start.\n"},
         (dir / "ldd-bin").string() + ":" + std::getenv("PATH")},
        {"programs the launcher runs are missing",
         pkg,
         {},
         {"missing        curl is missing (Debian package curl): it is needed for the update check, launcher "
          "updates and mod downloads.\n",
          "missing        bsdtar is missing (Debian package libarchive-tools): it is needed for unpacking a "
          "launcher update.\n",
          "missing        xdg-open is missing (Debian package xdg-utils): it is needed for opening folders, "
          "files and pages.\n"},
         (dir / "nothing").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const fs::path& f : c.files)
            testing::write_file(f, "");
        fs::create_directories(c.launcher_dir);
        // Overwrites because `pkg` is used by several cases and already holds the launcher from an
        // earlier one.
        fs::copy_file(TERVALIS_LAUNCHER_EXE, c.launcher_dir / "Tervalis-launcher",
                      fs::copy_options::overwrite_existing);
        int status = -1;
        // Cases with a PATH of their own bypass `run`. The shell finds `env` with the test's PATH
        // and the launcher is given by its full path, so even an empty folder as PATH lets it
        // start.
        const std::string out =
            c.path.empty()
                ? run(c.launcher_dir / "Tervalis-launcher", "--report", dir / "home", &status)
                : testing::run_command(
                      "env PATH=" + testing::shell_quote(c.path) +
                          " XDG_CONFIG_HOME=" + testing::shell_quote((dir / "home").string()) + " " +
                          testing::shell_quote((c.launcher_dir / "Tervalis-launcher").string()) +
                          " --report 2>&1",
                      &status);
        // Missing parts are told in the text of the report; the exit status stays 0.
        EXPECT_EQ(status, 0) << out;
        for (const std::string& want : c.want)
            EXPECT_NE(out.find(want), std::string::npos) << want << "\nin:\n" << out;
    }
}

// The package --report names for each library the built runtime links is the one that holds
// it here, as dpkg says for the file the loader finds.
TEST(LauncherProgram, TheRuntimeLibrariesPackagesAreTheOnesDpkgNames) {
    if (testing::run_command("command -v dpkg && command -v readelf && command -v ldd").empty())
        GTEST_SKIP() << "no dpkg, readelf or ldd";
    const std::string lib = testing::shell_quote(TERVALIS_RUNTIME_LIB);
    // Cuts the name out of the square brackets on each NEEDED line, so these are the libraries the
    // runtime links itself and not those that come in through others.
    const std::string needed =
        testing::run_command("readelf -d " + lib + " | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\].*/\\1/p'");
    ASSERT_FALSE(needed.empty());
    const std::string loaded = testing::run_command("ldd " + lib);
    std::istringstream names(needed);
    for (std::string name; std::getline(names, name);) {
        SCOPED_TRACE(name);
        // Must hold a value before it is read below, so a newly linked library without a known
        // package ends the test with its name.
        const auto package = library_package(name);
        ASSERT_TRUE(package) << "the runtime links " << name << ", for which --report names no package";
        // "name => /path (0x...)", or "/path (0x...)" for the loader itself.
        std::string path;
        std::istringstream lines(loaded);
        for (std::string l; std::getline(lines, l) && path.empty();) {
            // Reading by words skips the leading tab: "libz.so.1 => /lib/libz.so.1 (0x1)" gives
            // the name, the arrow and the path. The loader's line has its path as the first word,
            // which the second branch handles.
            std::istringstream words(l);
            std::string first, arrow, target;
            words >> first >> arrow >> target;
            if (first == name && arrow == "=>")
                path = target;
            else if (first.ends_with("/" + name))
                path = first;
        }
        ASSERT_FALSE(path.empty()) << loaded;
        // A merged /usr: dpkg knows the file under one of its two names.
        const std::string other = path.starts_with("/usr/") ? path.substr(4) : "/usr" + path;
        std::string owner;
        // The second name is asked for only when the first has no owner. From "libc6:amd64:
        // /lib/x" the text before the first colon is kept, so the architecture falls away.
        for (const std::string& p : {path, other})
            if (owner.empty())
                owner = testing::run_command("dpkg -S " + testing::shell_quote(p) +
                                             " 2>/dev/null | sed -n '1s/:.*//p'");
        // The tool's answer ends with a newline, so one is added to the expected name.
        EXPECT_EQ(owner, std::string(*package) + "\n") << path;
    }
}

// The clean-up after a self-update runs at the start of the windowed mode, only
// from a release package, and never in the headless set-up.
TEST(LauncherProgram, ReleaseModeCleansUpdateLeftoversOnlyInWindowedMode) {
    TempDir dir;
    // Both folders get the same leftovers of an update (the old program, the staging folder and a
    // part of a download), so the layout around them makes the difference.
    auto fixture = [&](const fs::path& folder) {
        testing::write_file(folder / "update/old/Tervalis-launcher", "x");
        testing::write_file(folder / "update/stage/a", "x");
        testing::write_file(folder / "update/launcher.zip.part", "x");
        fs::create_directories(folder);
        fs::copy_file(TERVALIS_LAUNCHER_EXE, folder / "Tervalis-launcher");
    };
    const fs::path package = dir / "package";
    const fs::path checkout = dir / "checkout";
    fixture(package);
    fixture(checkout);
    // These two files are given to the package alone; they make the launcher there take itself for
    // a release package.
    testing::write_file(package / "tools/build/qorn_build.py", "");
    testing::write_file(package / "libqorn_rt.so", "");
    int status = -1;
    // Three arguments with "--prepare" last: still the headless set-up, no clean-up.
    EXPECT_TRUE(run(package / "Tervalis-launcher", "--game x --prepare", dir / "home", &status)
                    .starts_with("The game files at x are not usable: "));
    EXPECT_EQ(status, 1);
    // Naming the window as well does not make it the windowed mode: it ends as the headless set-up
    // does, and the leftovers must still be there.
    run(package / "Tervalis-launcher", "--window --prepare", dir / "home", &status);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(fs::exists(package / "update/old"));
    // "--no-window" without the bridge ends right after the clean-up.
    run(package / "Tervalis-launcher", "--no-window", dir / "home", &status);
    EXPECT_EQ(status, 2);
    // The whole update folder has to go, not just the three entries inside it.
    EXPECT_FALSE(fs::exists(package / "update"));
    // The same command in the checkout ends with the same status, but must leave the leftovers
    // alone.
    run(checkout / "Tervalis-launcher", "--no-window", dir / "home", &status);
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(fs::exists(checkout / "update/old/Tervalis-launcher"));
    EXPECT_TRUE(fs::exists(checkout / "update/launcher.zip.part"));
}

// The headless prepare of the real program in a release-package layout, its
// set-up tools replaced by our stand-in, the dump given as a .nup package.
class Prepare : public ::testing::Test {
  protected:
    // Builds a fresh package folder and game package for each test, so no test sees what another
    // has built.
    void SetUp() override {
        testing::make_release_package(tools, pkg, TERVALIS_LAUNCHER_EXE);
        testing::write_dump_exefs(dir / "src/exefs");
        // 40 files spread over d0 to d3, so file 7 becomes d3/7. The number must match
        // ZELK_FS_ROMFS_FILES in `prepare`.
        for (int i = 0; i < 40; ++i)
            testing::write_file(dir / "src/romfs" / ("d" + std::to_string(i % 4)) / std::to_string(i),
                                "data");
        nupb::TreePacker packer(false);
        // The upper-case ending is deliberate: the launcher has to recognise the package by it as
        // well.
        testing::write_file(dir / "game.NUP", packer.pack({{0, dir / "src/exefs", dir / "src/romfs"}}));
    }
    // Drops the error output, so what is compared is the program's normal output alone. `env` is
    // placed unquoted before the launcher's path, so it can be a variable setting or a command
    // that runs the launcher, such as taskset.
    std::string prepare(const std::string& args, int* status, const std::string& env = "") {
        return testing::run_command(
            "env ZELK_FS_ROMFS_FILES=40 XDG_CONFIG_HOME=" + testing::shell_quote((dir / "home").string()) +
                " QORN_BUILD_CPU=compat " + env + " " +
                testing::shell_quote((pkg / "Tervalis-launcher").string()) + " --prepare " + args +
                " 2>/dev/null",
            status);
    }
    // The newline at the end of the output does not give an extra empty line, so the last element
    // is the last line printed.
    std::vector<std::string> lines(const std::string& out) {
        std::vector<std::string> v;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            v.push_back(l);
        return v;
    }
    testing::Standins tools;
    TempDir dir;
    // Built from `dir`, so it must stay declared after it.
    fs::path pkg = dir / "pkg";
    // Points to a place inside the temporary folder, so a translator set up on the test machine
    // has no part in the result.
    testing::ScopedEnv translator{"TRANSLATOR_DIR", (dir / "translator").c_str()};
    testing::ScopedEnv vulkan{"VULKAN_SDK", nullptr};
};

TEST_F(Prepare, PackageToReadyThenAlreadyBuilt) {
    // A value other than the default, so that it can be found again in the tools' arguments and in
    // the saved settings.
    testing::write_file(dir / "home/com.tervalis.launcher/launcher.json", "{\"jobs\": 3}");
    int status = -1;
    const std::string out = prepare("--game " + testing::shell_quote((dir / "game.NUP").string()), &status);
    EXPECT_EQ(status, 0) << out;
    // A progress line is a fraction with exactly three decimals and a text. Other lines may come
    // between, but one that starts with "progress" and does not fit the pattern is an error.
    const std::regex progress(R"(^progress ([01]\.\d{3}) (.*)$)");
    // Below any possible fraction, so the first line, 0.000, passes. After that the progress may
    // stand still but not go back.
    double last = -1;
    bool unpack_end = false;
    const auto all = lines(out);
    ASSERT_FALSE(all.empty());
    for (const std::string& l : all) {
        std::smatch m;
        if (!std::regex_match(l, m, progress)) {
            EXPECT_FALSE(l.starts_with("progress")) << l;
            continue;
        }
        const double f = std::stod(m[1]);
        EXPECT_GE(f, last) << l;
        last = f;
        unpack_end |= l == "progress 0.100 Unpacking your .nup package";
    }
    EXPECT_TRUE(unpack_end) << out;
    EXPECT_EQ(all.back(), "progress 1.000 Ready to play");
    EXPECT_EQ(all.front(), "progress 0.000 Unpacking your .nup package");
    // It is enough that one argument of one recorded tool call is "3"; the option it belongs to is
    // checked in the next test.
    bool jobs = false;
    for (const auto& c : tools.calls())
        for (const auto& a : c["argv"])
            jobs |= a == "3";
    EXPECT_TRUE(jobs) << "the job setting of launcher.json reaches the tools";
    const std::string ini = testing::slurp(pkg / "Tervalis.ini");
    // The game's folders are written relative to the package, and its full path must not appear,
    // so the folder can be moved after the set-up.
    EXPECT_NE(ini.find("exefs = exefs\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("romfs = nup_dump/base/romfs\n"), std::string::npos) << ini;
    EXPECT_EQ(ini.find(pkg.string()), std::string::npos) << ini;
    // Everything went into the package's folder as the design has it; no empty work/ beside.
    EXPECT_TRUE(fs::exists(pkg / "setup.log"));
    EXPECT_FALSE(fs::exists(pkg / "work"));
    // The window opens on the prepared files, its other settings kept.
    const auto saved =
        nlohmann::json::parse(testing::slurp(dir / "home/com.tervalis.launcher/launcher.json"));
    EXPECT_EQ(saved["dump_dir"], (pkg / "nup_dump").string());
    EXPECT_EQ(saved["jobs"], 3);

    // The second run uses the `--game=` form. This single line is its entire output: nothing is
    // unpacked or built again.
    EXPECT_EQ(prepare("--game=" + testing::shell_quote((dir / "game.NUP").string()), &status),
              "progress 1.000 Already built\n");
    EXPECT_EQ(status, 0);
}

// Build processes 0 is what the Settings screen says of it, on any processor count: one less
// than the processors the launcher may run on (taskset narrows them; nproc counts them), at
// least 1.
TEST_F(Prepare, JobsZeroIsOneLessThanTheProcessorsAsSettingsSays) {
    if (testing::run_command("command -v taskset && command -v nproc").empty())
        GTEST_SKIP() << "taskset or nproc is not installed";
    const std::string strings = testing::slurp(TERVALIS_UI_STRINGS);
    // Ties the sentence shown to the user to the numbers checked below: whoever changes the rule
    // or the text has to change both.
    EXPECT_NE(
        strings.find("\"settings.jobs.hint\": \"How many build processes Setup runs at once. 0: one less "
                     "than the number of processors, at least 1.\""),
        std::string::npos);
    EXPECT_NE(strings.find("\"settings.jobs.auto\": \"one less than the processors\""), std::string::npos);
    // Child processes inherit the allowed processors, so the list `sed` reads of itself is the one
    // that holds for this test.
    const std::string allowed =
        testing::run_command("sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr -d '\\n'");
    // The first processor of the list: "2,4-5" gives "2" and "0-7" gives "0". A list of one number
    // has no separator and is taken whole.
    const std::string first = allowed.substr(0, allowed.find_first_of("-,"));
    const int all = std::stoi(testing::run_command("nproc"));
    // With one processor, one less would be 0, so the lower limit of 1 applies. With 8 allowed the
    // answer is 7.
    const std::pair<std::string, int> cases[] = {{first, 1}, {allowed, std::max(1, all - 1)}};
    for (const auto& [cpus, want] : cases) {
        SCOPED_TRACE("processors " + cpus);
        fs::remove_all(pkg / "build"); // built again
        // Forgets the calls of the round before, so the number found below belongs to this run.
        tools.forget_calls();
        int status = -1;
        // taskset goes in through the `env` parameter and starts the launcher, which then has just
        // the listed processors.
        const std::string out = prepare("--game " + testing::shell_quote((dir / "game.NUP").string()),
                                        &status, "taskset -c " + cpus);
        EXPECT_EQ(status, 0) << out;
        std::string jobs;
        for (const auto& c : tools.calls())
            for (size_t i = 0; i + 1 < c["argv"].size(); ++i)
                if (c["argv"][i] == "--jobs" && c["argv"].dump().find("--exefs") != std::string::npos)
                    jobs = c["argv"][i + 1];
        EXPECT_EQ(jobs, std::to_string(want));
    }
}

TEST_F(Prepare, FailuresEndWithExitOne) {
    // A run that must fail. `plan` tells the replaced tools what to print and how to exit; `tail`
    // holds the last lines expected, and is empty for the processor case, whose last line is
    // searched for the feature name instead.
    struct Case {
        const char* what;
        std::string args, env;
        nlohmann::json plan;
        std::vector<std::string> tail;
    };
    const std::string game = "--game " + testing::shell_quote((dir / "game.NUP").string());
    // The quotes around '--game=  ' bring the blanks to the launcher, which must treat them as no
    // value. An error of several lines is printed whole and then closed with its first line again,
    // so the last line alone says what went wrong: first, second, third, first.
    const Case cases[] = {
        {"no game value",
         "--game",
         "",
         nlohmann::json::array(),
         {"No game files were given: --prepare needs --game <your dump folder or .nup file>."}},
        {"blank game value",
         "'--game=  '",
         "",
         nlohmann::json::array(),
         {"No game files were given: --prepare needs --game <your dump folder or .nup file>."}},
        {"processor", game, "QORN_CPU_FORCE_MISSING=cx16", nlohmann::json::array(), {}},
        {"a failing step",
         game,
         "",
         nlohmann::json::array({{{"tool", "python3"}, {"lines", {"@error The build broke."}}, {"exit", 1}}}),
         {"The build broke."}},
        {"three-line error",
         game,
         "",
         nlohmann::json::array(
             {{{"tool", "python3"}, {"lines", {"@error first\\nsecond\\nthird"}}, {"exit", 1}}}),
         {"first", "second", "third", "first"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set for each case, also when empty, so that no failure planned for an earlier case is
        // left over.
        tools.plan(c.plan);
        int status = -1;
        const auto got = lines(prepare(c.args, &status, c.env));
        EXPECT_EQ(status, 1);
        ASSERT_FALSE(got.empty());
        if (c.tail.empty()) {
            // The feature is forced missing under the name cx16, but the message must use the name
            // that people find in processor lists.
            EXPECT_NE(got.back().find("CMPXCHG16B"), std::string::npos) << got.back();
            continue;
        }
        // The next line counts back from the end, which would leave the list if it were shorter
        // than the expected tail.
        ASSERT_GE(got.size(), c.tail.size());
        EXPECT_EQ(std::vector<std::string>(got.end() - c.tail.size(), got.end()), c.tail);
    }
}

} // namespace
} // namespace tervalis
