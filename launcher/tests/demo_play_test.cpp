// The demo title as the game: its dump laid out as a player's, a release-package
// game folder set up by our stand-in tools, then Play starts the demo title
// under the game's name, so the runtime's real start-up reads the INI the
// launcher wrote, and the launcher explains how it ended.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app.h"
#include "command_router.h"
#include "launcher_config.h"
#include "layout.h"
#include "setup/runner.h"
#include "setup/steps.h"
#include "standin_support.h"

namespace tervalis {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;

const fs::path kDemo = TERVALIS_DEMO_RUN;

class DemoPlay : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "dump");
        fs::copy(kDemo / "exefs", dir / "dump/exefs");
        fs::copy(kDemo / "romfs", dir / "dump/romfs", fs::copy_options::recursive);
        size_t files = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir / "dump/romfs"))
            files += e.is_regular_file();
        romfs_files.emplace("ZELK_FS_ROMFS_FILES", std::to_string(files).c_str());

        testing::write_file(pkg / "tools/build/qorn_build.py", "# build\n");
        // The package's runtime, beside its launcher (a link to the build's: same disk).
        fs::create_hard_link(TERVALIS_RUNTIME_LIB, pkg / "libqorn_rt.so");
        tools.install(pkg / "tools/python/bin/python3");
        tools.install(pkg / "tools/spirv_harness/spirv_harness");
        // The demo's INI without its 60 s deadline: how long a run takes depends on the
        // machine's load, so the run is bounded by the test's own timeout.
        std::string ini = testing::slurp(kDemo / "Tervalis.ini");
        const size_t deadline = ini.find("\nmax_seconds = ");
        ASSERT_NE(deadline, std::string::npos) << ini;
        ini.replace(deadline, ini.find('\n', deadline + 1) - deadline, "\nmax_seconds = 0");
        testing::write_file(pkg / "Tervalis.ini", ini);
        fs::copy(kDemo / "mods", pkg / "mods", fs::copy_options::recursive);
        set_launcher_exe_path(pkg / "Tervalis-launcher");
        LauncherConfig config;
        config.dump_dir = (dir / "dump").string();
        ASSERT_TRUE(save_config(config));

        const auto layout = load_layout(config);
        ASSERT_TRUE(layout) << layout.error();
        setup::Shared shared;
        const SetupStatus done = setup::run_setup(shared, layout.value(), 2, {}, {});
        ASSERT_EQ(done.state, "done") << done.message;
        // The stand-in made a placeholder executable: the demo's is the real one, and its
        // modules go where the build leaves the game's, packed uncompressed.
        fs::copy_file(TERVALIS_DEMO_EXE, pkg / "Tervalis", fs::copy_options::overwrite_existing);
        fs::create_directories(pkg / "exefs");
        for (const auto& e : fs::directory_iterator(kDemo / "exefs")) {
            const std::string name = e.path().filename().string();
            const std::string cmd =
                testing::shell_quote(TERVALIS_NSO_PACK) + " --uncompressed " +
                testing::shell_quote((kDemo / "demo_modules_elf" / (name + ".so")).string()) + " " +
                testing::shell_quote((pkg / "exefs" / name).string());
            int status = -1;
            testing::run_command(cmd, &status);
            ASSERT_EQ(status, 0) << cmd;
        }
        ASSERT_TRUE(setup::setup_done(layout.value()));
        // The demo's shaders were translated by its build (their code blocks live in the executable,
        // out of the stand-in translator's reach): the game reads a copy of that cache.
        fs::copy(kDemo / "shader_cache", dir / "demo_shaders", fs::copy_options::recursive);
        demo_shaders.emplace("ZELK_NVN_SHADER_CACHE", (dir / "demo_shaders/spirv").c_str());
    }
    void TearDown() override { set_launcher_exe_path(std::nullopt); }

    Answer call(const std::string& name) {
        App app;
        std::promise<Answer> answered;
        invoke_handler(app, name, ojson::object(), [&](Answer a) { answered.set_value(std::move(a)); });
        return answered.get_future().get();
    }

    // Plays through the router and gives the "exited" record.
    json play() {
        App app;
        std::mutex m;
        std::condition_variable cv;
        std::optional<json> exited;
        app.events.listen([&](const std::string& name, const std::string& payload) {
            if (name != "game-status") return;
            const json s = json::parse(payload);
            std::lock_guard lock(m);
            if (s["state"] == "exited") exited = s;
            cv.notify_all();
        });
        std::promise<Answer> answered;
        invoke_handler(app, "play", ojson::object(), [&](Answer a) { answered.set_value(std::move(a)); });
        const Answer a = answered.get_future().get();
        EXPECT_EQ(a.body, "null");
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return exited.has_value(); });
        return *exited;
    }

    testing::Standins tools;
    testing::TempDir dir;
    fs::path pkg = dir / "pkg";
    ScopedEnv home{"XDG_CONFIG_HOME", (dir / "home").c_str()};
    ScopedEnv cpu{"QORN_BUILD_CPU", "compat"};
    ScopedEnv headless{"ZELK_GFX_HEADLESS", "1"};
    ScopedEnv translator{"TRANSLATOR_DIR", (dir / "translator").c_str()};
    ScopedEnv vulkan{"VULKAN_SDK", nullptr};
    std::optional<ScopedEnv> romfs_files;
    std::optional<ScopedEnv> demo_shaders;
};

TEST_F(DemoPlay, TheDemoTitleExitsNormally) {
    const json end = play();
    EXPECT_EQ(end["message"], "Tervalis exited normally.")
        << end.dump() << "\n"
        << testing::slurp(pkg / "Tervalis.log") << testing::slurp(pkg / "Tervalis_crash.txt");
    EXPECT_EQ(end["code"], 0);
    const std::string ini = testing::slurp(pkg / "Tervalis.ini");
    EXPECT_NE(ini.find("exefs = " + (pkg / "exefs").string()), std::string::npos) << ini;
    EXPECT_NE(ini.find("romfs = " + (dir / "dump/romfs").string()), std::string::npos) << ini;
}

TEST_F(DemoPlay, AProcessorWithoutCmpxchg16bGetsTheRuntimesReport) {
    ScopedEnv missing("QORN_CPU_FORCE_MISSING", "cx16");
    ScopedEnv no_override("QORN_BUILD_CPU", nullptr); // the flavour follows the processor again
    const json end = play();
    EXPECT_EQ(end["code"], 4);
    EXPECT_TRUE(end["crashed"].get<bool>());
    EXPECT_NE(end["message"].get<std::string>().find("this processor lacks CMPXCHG16B, SSE4.2 or POPCNT"),
              std::string::npos)
        << end.dump();
    EXPECT_TRUE(
        testing::slurp(pkg / "Tervalis_fatal.txt").starts_with("qorn cannot start on this processor"));
}

// A set-up's build may link the game by the runtime's name and give it no run
// path: Play still starts it on the runtime beside the launcher.
TEST_F(DemoPlay, AGameLinkedWithoutARunPathRunsOnThePackagesRuntime) {
    fs::copy_file(TERVALIS_LINKED_GAME, pkg / "Tervalis", fs::copy_options::overwrite_existing);
    ScopedEnv no_path("LD_LIBRARY_PATH", nullptr);
    const json end = play();
    EXPECT_EQ(end["message"], "Tervalis exited normally.") << end.dump();
    EXPECT_EQ(end["code"], 0);
}

TEST_F(DemoPlay, WithoutTheRuntimeBesideTheLauncherPlayIsRefusedWithTheReason) {
    fs::remove(pkg / "libqorn_rt.so");
    const std::string why = "The game's runtime libqorn_rt.so is missing from " + pkg.string() +
                            ": the game cannot start without it. Extract the release zip again so it is "
                            "complete.";
    const Answer refused = call("play");
    EXPECT_EQ(refused.kind, Answer::Kind::Error);
    EXPECT_EQ(refused.body, why);
    const Answer overview = call("get_overview");
    EXPECT_EQ(json::parse(overview.body)["runtime_problem"], why) << overview.body;
    EXPECT_FALSE(fs::exists(pkg / "Tervalis.log")) << "the game was not started";
}

} // namespace
} // namespace tervalis
