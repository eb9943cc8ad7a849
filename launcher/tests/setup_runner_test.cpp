// Whole set-up runs in both layouts against our stand-in tools: the command
// lines in order, resuming, the RomFS check, a cancel and the shader step.
#include <gtest/gtest.h>

#include <thread>

#include "game_ini.h"
#include "setup/runner.h"
#include "setup/shaders.h"
#include "setup/steps.h"
#include "setup_paths.h"
#include "standin_support.h"

namespace tervalis::setup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;
using testing::Standins;
using testing::TempDir;

// Builds only the 256-byte header of an NSO file: four bytes of magic, eight zero bytes, then the
// flags at offset 12 with the lowest byte first, then zeros. Flags of 0x102 would give the bytes
// 02 01 00 00.
std::string nso(uint32_t flags = 0) {
    std::string h = "NSO0";
    h.append(8, '\0');
    for (int i = 0; i < 4; ++i)
        h += static_cast<char>((flags >> (8 * i)) & 0xFF);
    h.append(256 - h.size(), '\0');
    return h;
}

class Runner : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* m : {"main", "sdk", "subsdk0", "subsdk1", "subsdk2", "rtld"})
            testing::write_file(dump / "exefs" / m, nso());
        // 95 files of four bytes each, spread over the folders d0 to d6 by the remainder of i / 7.
        // With the 100 expected files set below, 95 is the smallest count that passes.
        for (int i = 0; i < 95; ++i)
            testing::write_file(dump / "romfs" / ("d" + std::to_string(i % 7)) / std::to_string(i), "data");
        // The lift step hands this file's path to the build script as QORN_SITES.
        testing::write_file(repo / "recomp" / "games" / "qorn" / "main.sites",
                            "@nsobid 00\ninline 0x7100000100\n");
        testing::write_file(repo / "tools" / "shaders" / "lighting_edit.py", "# edit\n");
        layout.repo = repo;
        layout.exefs = dump / "exefs";
        layout.romfs = dump / "romfs";
        layout.game_dir = game;
    }

    // Setting package_tools is what turns the checkout layout into a package. lighting_edit.py is
    // left out of the package's shaders folder, so those runs take the path for a missing edit
    // script.
    void make_package() {
        tools.install(pkg / "python" / "bin" / "python3");
        tools.install(pkg / "spirv_harness" / "spirv_harness");
        testing::write_file(pkg / "build" / "qorn_build.py", "# build\n");
        layout.package_tools = pkg;
    }

    // Empties `statuses` but not `log`, which keeps growing over several runs; tests that look for
    // a line of a later run clear it themselves.
    SetupStatus run(uint32_t jobs = 3) {
        statuses.clear();
        return run_setup(RunInputs{
            shared, layout, jobs, [this](const SetupStatus& s) { statuses.push_back(s); },
            [this](const std::vector<std::string>& b) { log.insert(log.end(), b.begin(), b.end()); },
            "https://example.invalid/translator.git"});
    }
    // Compares whole lines, so a longer line that merely contains the text does not count.
    bool logged(const std::string& line) const {
        return std::find(log.begin(), log.end(), line) != log.end();
    }

    // (tool, argv) of every stand-in run, with the scratch folder written as "T".
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const json& c : tools.calls()) {
            std::string line = c["tool"].get<std::string>();
            for (const auto& a : c["argv"])
                line += " " + a.get<std::string>();
            size_t at;
            // The scratch folder has a new name in each run, so it is replaced wherever it occurs,
            // also several times in one line. The search ends because "T" never contains the path
            // again.
            while ((at = line.find(t.path().string())) != std::string::npos)
                line.replace(at, t.path().string().size(), "T");
            out.push_back(line);
        }
        return out;
    }

    Standins tools;
    TempDir t;
    fs::path repo = t / "repo", game = t / "game", dump = t / "dump", pkg = t / "pkg";
    Layout layout;
    Shared shared;
    std::vector<SetupStatus> statuses;
    std::vector<std::string> log;
    // These overrides last as long as the fixture and keep the tests independent of the machine's
    // own variables. This one lowers the expected RomFS size to 100 files, so the 95 small ones
    // are enough.
    ScopedEnv romfs_files{"ZELK_FS_ROMFS_FILES", "100"};
    ScopedEnv translator{"TRANSLATOR_DIR", (t / "translator").c_str()};
    // Left unset, because a Vulkan SDK named here would turn on shader validation and change the
    // expected command lines.
    ScopedEnv vulkan{"VULKAN_SDK", nullptr};
    ScopedEnv flavour{"QORN_BUILD_CPU", "compat"};
};

TEST_F(Runner, CheckoutRunsEveryStepThenResumesWithNothingToDo) {
    // A checkout validates shaders if spirv-val is on PATH, so the expected translation command
    // depends on the machine.
    const bool real_val = !testing::run_command("command -v spirv-val").empty();
    const SetupStatus done = run();
    ASSERT_EQ(done.state, "done") << done.message;
    EXPECT_EQ(done.message, "Setup finished. Press Play.");
    // The order matters because later commands read what earlier ones made: prepare_exefs.py
    // writes the folder that the extractor reads as --exefs, the corpus goes to the translator as
    // --batch, and its SPIR-V folder goes to the lighting edit.
    const std::vector<std::string> want = {
        "uv venv tools/.venv --python 3.13",
        "uv pip install --python tools/.venv -r recomp/requirements.txt",
        "python -I tools/nso/prepare_exefs.py --exefs T/dump/exefs --out T/repo/game/dump/exefs",
        "sh recomp/scripts/build_game.sh qorn",
        "pwsh -NoProfile -ExecutionPolicy Bypass -File tools/textures/scripts/fetch_third_party.ps1",
        "pwsh -NoProfile -ExecutionPolicy Bypass -File game-build/scripts/build_qorn.ps1 -Jobs 3 -LibDir "
        "T/repo/work/build/qorn",
        "git clone --filter=blob:none --no-checkout https://example.invalid/translator.git T/translator",
        "git -C T/translator checkout a82350bb774f70fcbd41c9987bf67a3775409963",
        "pwsh -NoProfile -ExecutionPolicy Bypass -File tools/shaders/scripts/setup_translator.ps1 "
        "T/translator",
        "dotnet build tools/shaders/harness/SpirvHarness.csproj -c Release",
        "python -I T/repo/tools/shaders/ampere/extract_corpus.py --romfs T/dump/romfs --main "
        "T/repo/game/dump/exefs/main "
        "--exefs T/repo/game/dump/exefs --out T/repo/work/shaders/corpus --jobs 3 --progress",
        std::string("dotnet T/repo/tools/shaders/build/bin/Release/net10.0/spirv_harness.dll --batch "
                    "T/repo/work/shaders/corpus --out T/repo/work/shaders/spirv --jobs 3") +
            (real_val ? "" : " --no-val"),
        "python -I T/repo/tools/shaders/lighting_edit.py --spirv T/repo/work/shaders/spirv --out "
        "T/repo/work/shaders/edited",
    };
    EXPECT_EQ(calls(), want);
    for (const json& c : tools.calls()) {
        // A checkout runs its commands from the repository, so the relative paths in the list
        // above start there.
        EXPECT_EQ(c["cwd"], repo.string()) << c.dump();
        EXPECT_EQ(c["env"]["PYTHONUNBUFFERED"], "1");
    }
    // Index 3 is the fourth command of the list, build_game.sh. It gets the job count and the
    // sites file through its environment, not as arguments.
    const json lift = tools.calls().at(3);
    EXPECT_EQ(lift["env"]["NX_JOBS"], "3");
    EXPECT_EQ(lift["env"]["QORN_SITES"], (repo / "recomp" / "games" / "qorn" / "main.sites").string());
    EXPECT_TRUE(logged("Tervalis.ini is in " + game.string()));
    EXPECT_TRUE(setup_done(layout));
    EXPECT_EQ(shared.get_status().state, "done");

    // Everything is on disk: only the checks run, the RomFS line is logged again.
    tools.forget_calls();
    log.clear();
    ASSERT_EQ(run().state, "done");
    // The Python environment now exists, so it is tested with an import instead of being made
    // again. The first run had nothing to test and went straight to "uv venv".
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "python -I -c import dwix, lz4, capstone, unicorn, elftools, zstandard"}));
    // 95 files of four bytes are 380 bytes; the 100 is the expected count from the environment.
    EXPECT_TRUE(logged("RomFS " + dump.string() + "/romfs: 95 files, 380 bytes (complete: 100 files)"));
}

TEST_F(Runner, PackageBuildsWithTheCompatFlavour) {
    make_package();
    const SetupStatus done = run();
    // The package needs three commands where the checkout needed thirteen: one build script, the
    // extractor and the translator. The translator always gets --no-val here, whether or not
    // spirv-val is installed.
    ASSERT_EQ(done.state, "done") << done.message;
    // No done.json yet: the check script is not asked.
    EXPECT_EQ(
        calls(),
        (std::vector<std::string>{
            "python3 -I T/pkg/build/qorn_build.py --exefs T/dump/exefs --game T/game --jobs 3 --cpu compat",
            "python3 -I T/pkg/shaders/extract_corpus.py --romfs T/dump/romfs --main T/game/exefs/main "
            "--exefs T/game/exefs --out T/game/shader_cache/corpus --jobs 3 --progress",
            "spirv_harness --batch T/game/shader_cache/corpus --out T/game/shader_cache/spirv --jobs 3 "
            "--no-val",
        }));
    for (const json& c : tools.calls())
        EXPECT_EQ(c["cwd"], game.string());
    // The flavour from QORN_BUILD_CPU must reach the status message as well as the command line.
    bool compat_message = false;
    for (const auto& s : statuses)
        compat_message |=
            s.message ==
            "Recompiling the game code from your dump (the compatible build for processors without FMA3)";
    EXPECT_TRUE(compat_message);
    // A missing edit script is logged and does not fail the run, which still ended as "done".
    EXPECT_TRUE(logged("Lighting shader edit: " + pkg.string() +
                       "/shaders/lighting_edit.py is missing, nothing was changed."));
    // The build check's answer was emptied after the build and asked again.
    tools.forget_calls();
    ASSERT_EQ(run().state, "done");
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "python3 -I T/pkg/build/qorn_build.py --check --game T/game --cpu compat"}));
    EXPECT_TRUE(setup_done(layout));
    EXPECT_EQ(tools.calls().size(), 1u) << "an unchanged key reuses the answer";
    // A mod's code file changes the key: the script is asked again, once.
    testing::write_file(game / "mods" / "m" / "exefs" / "patch.ips", "PATCH");
    // The first call asks the script because the key is new; the second uses the stored answer, so
    // the count rises by one only.
    EXPECT_TRUE(build_up_to_date(layout));
    EXPECT_TRUE(build_up_to_date(layout));
    EXPECT_EQ(tools.calls().size(), 2u);
    // A false answer is kept too.
    fs::remove(game / "build" / "done.json");
    testing::write_file(game / "build" / "done.json", "{\"changed\":1}");
    tools.plan(json::array({{{"match", json::array({"--check"})}, {"exit", 1}}}));
    EXPECT_FALSE(build_up_to_date(layout));
    EXPECT_FALSE(build_up_to_date(layout));
    EXPECT_EQ(tools.calls().size(), 3u);
}

TEST_F(Runner, RomfsCheckCountsFilesNotLinks) {
    // If links were followed, this one would add a file and the next would add the 14 files of d1,
    // giving 110. The 94 counted further down show that neither is included.
    fs::create_symlink(dump / "romfs" / "d0" / "0", dump / "romfs" / "link");
    fs::create_directory_symlink(dump / "romfs" / "d1", dump / "romfs" / "folder-link");
    make_package();
    {
        // Spaces around the number are accepted.
        ScopedEnv expect("ZELK_FS_ROMFS_FILES", " 100 ");
        EXPECT_EQ(run().state, "done"); // 95 of 100 is enough
    }
    fs::remove(dump / "romfs" / "d0" / "0");
    tools.forget_calls();
    // The run before had finished, yet this one fails: the RomFS is counted on each run, not only
    // when a step still has work. 94 of 100 is just below the limit.
    const SetupStatus failed = run();
    EXPECT_EQ(failed.state, "error");
    const std::string sentence =
        "The game's files are incomplete: the RomFS folder " + dump.string() +
        "/romfs holds 94 of the 100 files of this version's complete RomFS. Use the romfs of the update "
        "(updates/<version>/romfs, with the base game's files merged in), not the base game's, and make sure "
        "the dump "
        "or copy finished; then run Set up again. (To skip this check, set [fs] romfs_files = 0 in " +
        (game / "Tervalis.ini").string() + ".)"; // the game folder's, named before it exists
    EXPECT_EQ(failed.message, sentence);
    EXPECT_TRUE(logged("error: " + sentence));
    // The check comes before any tool is started, so an incomplete dump costs no build time.
    EXPECT_TRUE(tools.calls().empty());
    // Zero, a negative number and text that is no number all switch the check off instead of
    // failing the run.
    for (const char* off : {"0", "-5", "abc", ""}) {
        ScopedEnv expect("ZELK_FS_ROMFS_FILES", off);
        log.clear();
        EXPECT_EQ(run().state, "done") << off;
        EXPECT_TRUE(logged("RomFS check off ([fs] romfs_files)")) << off;
    }
    // With the variable unset, the value in the game's INI decides. The section is appended, so
    // the rest of that file stays as the earlier runs left it.
    ScopedEnv unset("ZELK_FS_ROMFS_FILES", nullptr);
    testing::write_file(game_ini_path(game),
                        testing::slurp(game_ini_path(game)) + "\n[fs]\nromfs_files = 0\n");
    log.clear();
    EXPECT_EQ(run().state, "done");
    EXPECT_TRUE(logged("RomFS check off ([fs] romfs_files)"));
    // With neither a variable nor an INI file, the built-in count applies. A leading plus sign is
    // accepted.
    EXPECT_EQ(expected_romfs_files(std::nullopt, t / "nowhere"), kRomfsFiles);
    EXPECT_EQ(expected_romfs_files("+7", t / "nowhere"), 7u);
    // Without a setting, the translator's sources go below the repository's work folder; a given
    // path is used as it stands.
    EXPECT_EQ(translator_source_dir("", repo), repo / "work" / "refs" / "translator");
    EXPECT_EQ(translator_source_dir("/src/t", repo), fs::path("/src/t"));
}

TEST_F(Runner, CancelPausesAndTheNextRunRepeatsTheStep) {
    const fs::path pidfile = t / "pid";
    tools.plan(json::array({{{"tool", "sh"},
                             {"times", 1},
                             {"pidfile", pidfile.string()},
                             {"grandchild", true},
                             {"sleep", 60},
                             {"effects", false}}}));
    SetupStatus paused;
    std::thread run_thread([&] { paused = run(); });
    while (!fs::exists(pidfile))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    shared.cancel_requested.store(true);
    run_thread.join();
    EXPECT_EQ(paused.state, "cancelled");
    EXPECT_EQ(paused.message, "Paused. Set up continues where it stopped.");
    EXPECT_EQ(paused.step, "");
    EXPECT_FALSE(lift_done(layout));
    // The test lowers the flag itself, because a flag that is still set stops a step before it
    // starts.
    shared.cancel_requested.store(false);
    tools.forget_calls();
    ASSERT_EQ(run().state, "done");
    const auto again = calls();
    ASSERT_GE(again.size(), 2u);
    // Index 0 is the import check of the Python environment made before the pause. The exefs
    // preparation had finished too and is not repeated.
    EXPECT_EQ(again[1], "sh recomp/scripts/build_game.sh qorn")
        << "after the import check, the lift runs again";
}

TEST_F(Runner, FailuresEndTheRunWithTheirSentence) {
    {
        ScopedEnv path("PATH", tools.bin().string().c_str());
        fs::remove(tools.bin() / "uv");
        EXPECT_EQ(run().message,
                  "uv was not found. Install it (winget install astral-sh.uv) and press Set up again.");
        // Put back for the cases that follow, which must get past the uv steps to reach their own
        // failure.
        tools.install(tools.bin() / "uv");
    }
    {
        ScopedEnv path("PATH", tools.bin().string().c_str());
        fs::remove(tools.bin() / "git");
        EXPECT_EQ(run().message,
                  "Git was not found; it is needed once to fetch the shader translator's sources.");
        tools.install(tools.bin() / "git");
    }
    // Runs without callbacks as well: both may be empty functions. The returned status carries the
    // message.
    const SetupStatus no_address = run_setup(RunInputs{shared, layout, 3, {}, {}, ""});
    EXPECT_EQ(no_address.message, kNoTranslatorAddress);
    tools.plan(json::array({{{"tool", "dotnet"}, {"match", json::array({"build"})}, {"exit", 1}}}));
    fs::create_directories(t / "translator");
    EXPECT_EQ(run().message,
              "Building the shader translator failed (exit code: 1). The last lines of the log say why; "
              "the full log is " +
                  repo.string() + "/work/setup.log.");
    // The package folder is named but make_package was not called, so the bundled Python is not
    // there.
    layout.package_tools = pkg;
    EXPECT_EQ(run().message,
              "The bundled Python is missing (" + pkg.string() +
                  "/python/bin/python3). Extract the release zip again so tools/ is complete.");
}

// The shader step alone, in a package layout whose build is done.
class ShaderStep : public Runner {
  protected:
    // The base set-up must run first, since it fills the layout that make_package then changes.
    // The modules are written where the package build would leave them, so the shader step can
    // start directly.
    void SetUp() override {
        Runner::SetUp();
        make_package();
        for (const char* m : {"main", "sdk", "subsdk0", "subsdk1", "subsdk2", "rtld"})
            testing::write_file(game / "exefs" / m, nso());
    }
    // Calls the step without the runner around it, with a new context each time; `log` and
    // `shared` carry on between calls.
    Outcome translate(uint32_t jobs) {
        SetupContext context(t / "setup.log", shared, {}, [this](const std::vector<std::string>& b) {
            log.insert(log.end(), b.begin(), b.end());
        });
        return translate_shaders(context, layout, jobs, game);
    }
    // Prints the file through jq in compact form, with sorted keys and no line feed at the end. A
    // record that equals this text is already in that canonical form. The tests using it need jq
    // installed.
    std::string jq(const fs::path& file) {
        return testing::run_command("jq -cSj . " + testing::shell_quote(file.string()));
    }
};

TEST_F(ShaderStep, RetryWithOneJobAndRecordsInCanonicalForm) {
    // The rule has no "times" limit, so the first attempt and the retry both fail.
    tools.plan(json::array({{{"tool", "spirv_harness"},
                             {"lines", json::array({"@error out of memory\\nat shader 7"})},
                             {"exit", 1}}}));
    Outcome failed = translate(12);
    ASSERT_TRUE(failed.is_failed());
    EXPECT_EQ(failed.message, "out of memory\nat shader 7");
    // The log line takes only the first line of the error, while the outcome keeps both.
    EXPECT_TRUE(logged(
        "The shader translation failed (out of memory); trying again with one job, from where it stopped."));
    const auto c = calls();
    ASSERT_EQ(c.size(), 3u);
    // Of the 12 jobs asked for, the extractor gets at most 8. The translator gets all 12, and then
    // 1 on the retry.
    EXPECT_NE(c[0].find("--jobs 8 --progress"), std::string::npos) << c[0];
    EXPECT_NE(c[1].find("--jobs 12 --no-val"), std::string::npos) << c[1];
    EXPECT_NE(c[2].find("--jobs 1 --no-val"), std::string::npos) << c[2];
    // The corpus stays with its record and is reused next time.
    const fs::path corpus_record = corpus_dir(layout) / "setup-corpus.json";
    EXPECT_EQ(testing::slurp(corpus_record), jq(corpus_record));
    EXPECT_FALSE(shaders_done(layout));

    tools.plan(
        json::array({{{"tool", "spirv_harness"},
                      {"results", "hash\tstage\tx\ty\tstatus\r\nk\ta\tb\tc\tcrash\r\nk\ta\tb\tc\tCrash\r\n"
                                  "k\ta\tb\tcrash\r\nk\ta\tb\tc\tcrash \r\nk\ta\tb\tc\tcrash\tmore\r\n"}}}));
    tools.forget_calls();
    log.clear();
    ASSERT_TRUE(translate(3).is_finished());
    EXPECT_TRUE(logged("Reusing the shaders found earlier in " + corpus_dir(layout).string()));
    EXPECT_EQ(calls().size(), 1u) << "the extractor did not run again";
    EXPECT_TRUE(
        logged("2 shaders crashed the translator and were left out; the game draws without them (status "
               "\"crash\" in " +
               game.string() + "/shader_cache/spirv/results.tsv)."));
    // After a success the corpus is deleted; after the failure above it was kept, so that the
    // retry could reuse it.
    EXPECT_FALSE(fs::exists(corpus_dir(layout)));
    for (const fs::path& f : {shader_setup_path(layout), edit_stamp_path(layout)})
        EXPECT_EQ(testing::slurp(f), jq(f)) << f;
    EXPECT_EQ(json::parse(testing::slurp(shader_setup_path(layout)))["crashed"], 2);
    EXPECT_TRUE(shaders_done(layout));
    // True although the package has no edit script: the stamp also records that there was nothing
    // to apply.
    EXPECT_TRUE(lighting_edit_done(layout));
}

TEST_F(ShaderStep, DoneCheckTellsTheVersionsKindApart) {
    ASSERT_TRUE(translate(3).is_finished());
    ASSERT_TRUE(shaders_done(layout));
    const std::string good = testing::slurp(shader_setup_path(layout));
    // Only the whole number 4 passes. 4.0 and "4" look the same to a lenient comparison but have
    // another JSON type.
    for (const char* version : {"4.0", "\"4\"", "3", "-4"}) {
        std::string text = good;
        // The text is edited directly so that the spelling of the number reaches the file
        // unchanged. 22 is the length of the replaced text, from its first quote to the 4.
        text.replace(text.find("\"translator_version\":4"), 22,
                     std::string("\"translator_version\":") + version);
        testing::write_file(shader_setup_path(layout), text);
        EXPECT_FALSE(shaders_done(layout)) << version;
    }
    testing::write_file(shader_setup_path(layout), good);
    // Restoring the text makes the check pass again, so the version alone caused the refusals.
    EXPECT_TRUE(shaders_done(layout));
    // Turning the Intel choice on makes the translation stale.
    testing::write_file(game_ini_path(game), "[setup]\nintel_shaders = Yes\n");
    EXPECT_FALSE(shaders_done(layout));
    const Command c = translator_command(layout, true, 12);
    // The Intel choice adds the first two options; --no-val stays last, which the next test relies
    // on.
    EXPECT_EQ(std::vector<std::string>(c.args.end() - 3, c.args.end()),
              (std::vector<std::string>{"--no-float64", "--no-divergent-barriers", "--no-val"}));
}

TEST_F(ShaderStep, ValidationFollowsVulkanSdkAndRealSpirvVal) {
    layout.package_tools.reset(); // a checkout decides; a package never validates
    auto has_no_val = [&] {
        const Command c = translator_command(layout, false, 4);
        return c.args.back() == "--no-val";
    };
    {
        // Hides a spirv-val installed on the machine, so at first nothing offers validation.
        ScopedEnv path("PATH", tools.bin().string().c_str());
        EXPECT_TRUE(has_no_val());
        ScopedEnv sdk("VULKAN_SDK", "/opt/vulkan");
        // A set VULKAN_SDK is enough to turn validation on, while PATH still offers no spirv-val.
        EXPECT_FALSE(has_no_val());
    }
    if (testing::run_command("command -v spirv-val").empty()) GTEST_SKIP() << "spirv-val is not installed";
    // The block above has ended, so the machine's PATH is back and VULKAN_SDK is unset again; only
    // spirv-val itself can turn validation on here.
    EXPECT_FALSE(has_no_val()) << "the real spirv-val is on PATH";
}

TEST(CrashCount, FifthFieldExactlyCrash) {
    struct Case {
        const char* text;
        uint64_t crashed;
    };
    // Fields are split at tabs. A CR before the line feed is not part of the last field, and a
    // last line without a line feed still counts. Further fields do not matter, so both rows of
    // the case with "crash\tx" count.
    const Case cases[] = {
        {"h\tb\tc\td\tstatus\n", 0},
        {"k\ta\tb\tc\tcrash\n", 0}, // the header line is never counted
        {"h\nk\ta\tb\tc\tcrash\n", 1},
        {"h\r\nk\ta\tb\tc\tcrash\r\n", 1},
        {"h\nk\ta\tb\tc\tcrash", 1},
        {"h\nk\ta\tb\tc\tCrash\n", 0},
        {"h\nk\ta\tb\tc\tcrash \n", 0},
        {"h\nk\ta\tb\tcrash\n", 0},
        {"h\nk\ta\tb\tc\tcrash\tx\nk\ta\tb\tc\tcrash\n", 2},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(count_crashed(c.text), c.crashed) << c.text;
}

} // namespace
} // namespace tervalis::setup
