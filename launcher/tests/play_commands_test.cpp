// The play, import, Steam and file-opening commands through the router: their
// refusals in order, the events they send, what they hand to the system's
// opener (a stand-in xdg-open first on PATH) and what they record in
// launcher.json (read back with jq).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include <condition_variable>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "command_call.h"
#include "command_router.h"
#include "fs/nup_builder.h"
#include "launcher_config.h"
#include "play/play_commands.h"
#include "standin_support.h"

namespace tervalis {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

Answer call(App& app, const std::string& name, const ojson& args = ojson::object()) {
    return testing::call_command(app, name, args);
}

// The constructor body runs after all members exist, so the settings it saves already go to the
// temporary config folder and App was built with the changed environment.
class PlayCommands : public ::testing::Test {
  protected:
    PlayCommands() {
        // These two files make the folder count as a checkout.
        write_file(repo / "recomp/games/qorn/config.py", "");
        write_file(repo / "runtime/CMakeLists.txt", "");
        LauncherConfig c;
        c.repo_dir = repo.string();
        EXPECT_TRUE(save_config(c));
        // Appends its first argument as one line, so several calls leave several lines; a test may
        // replace the script to play a failing opener.
        write_file(dir / "bin/xdg-open",
                   "#!/bin/sh\necho \"$1\" >> " + testing::shell_quote((dir / "opened").string()) + "\n");
        fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
        // Events can arrive from other threads, hence the lock. Only import progress is counted.
        listener = app.events.listen([this](const std::string& name, const std::string&) {
            std::lock_guard lock(mutex);
            if (name == "nup-progress") ++nup_events;
        });
    }
    // What the opener was handed, once `n` paths have arrived.
    // The lines the stand-in opener wrote once n of them are there, sorted: openers are not
    // waited for, so several may run at once and append in any order.
    std::string opened(size_t n) {
        std::string text;
        // Waits 30 seconds at most (6,000 times 5 ms), then returns what is there, so a missing
        // line shows up as a wrong text and not as a hang. Counting line breaks leaves out a line
        // that is still being written.
        for (int i = 0; i < 6000; ++i) {
            text = testing::slurp(dir / "opened");
            if (size_t(std::count(text.begin(), text.end(), '\n')) >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line + "\n");
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (const std::string& l : lines)
            out += l;
        return out;
    }
    // Puts the expected paths into the form opened() returns: sorted, each ended by a line break.
    static std::string sorted_lines(std::vector<std::string> lines) {
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (const std::string& l : lines)
            out += l + "\n";
        return out;
    }
    // Member order matters: repo, home and path are built from dir, and app must come after both
    // environment changes.
    TempDir dir;
    fs::path repo = dir / "repo";
    ScopedEnv home{"XDG_CONFIG_HOME", (dir / "home").c_str()};
    ScopedEnv path{"PATH", ((dir / "bin").string() + ":" + std::getenv("PATH")).c_str()};
    App app;
    std::mutex mutex;
    int nup_events = 0;
    int listener = 0;
};

TEST_F(PlayCommands, RefusalsComeInOrder) {
    // Only the state is set, no setup runs. Play and build_pipelines must name it before the
    // missing game files, and the import before it looks at x.nup, which does not exist.
    app.setup->status.state = "running";
    EXPECT_EQ(call(app, "play").body, "Setup is running. Wait for it or pause it first.");
    EXPECT_EQ(call(app, "build_pipelines", {{"force", true}}).body,
              "Setup is running. Wait for it or pause it first.");
    EXPECT_EQ(call(app, "import_nup", {{"path", "x.nup"}}).body, "Setup is running. Pause it first.");
    // A failed setup does not block, so the next check, for the game files, answers.
    app.setup->status.state = "error";
    EXPECT_EQ(call(app, "play").body, "Choose your game files first.");
    EXPECT_EQ(call(app, "build_pipelines").body, "Choose your game files first.");
    EXPECT_EQ(call(app, "add_to_steam").body, "Choose your game files first.");
    // Unlike add_to_steam, the status question is answered with a record, not refused.
    const Answer steam = call(app, "steam_status");
    EXPECT_EQ(steam.body, R"({"available":false,"running":false,"added":false})");
    EXPECT_EQ(nup_events, 0);
}

TEST_F(PlayCommands, ImportAnswersTheFolderAndRepeatsWithoutEvents) {
    write_file(dir / "src/exefs/main", std::string(1000, 'm'));
    nupb::TreePacker packer(false);
    write_file(dir / "g.nup", packer.pack({{0, dir / "src/exefs", {}}}));
    // The answer is a JSON string, so the expected path gets its quotes and escapes from dump().
    const std::string want = ojson((repo / "game/nup_dump").string()).dump();
    // The space and the line break around the path must be trimmed before the file is looked up.
    EXPECT_EQ(call(app, "import_nup", {{"path", " " + (dir / "g.nup").string() + "\n"}}).body, want);
    EXPECT_EQ(nup_events, 1); // the end (the report at 0 bytes is thinned away)
    EXPECT_EQ(call(app, "import_nup", {{"path", (dir / "g.nup").string()}}).body, want);
    EXPECT_EQ(nup_events, 1);
    // A file of 1,000 "m" bytes has no package header; the import must fail and not answer the
    // folder unpacked earlier.
    const Answer bad = call(app, "import_nup", {{"path", (dir / "src/exefs/main").string()}});
    EXPECT_EQ(bad.kind, Answer::Kind::Error);
    EXPECT_EQ(bad.body, "This is not a .nup package (wrong header).");
}

TEST_F(PlayCommands, FileOpenersCheckThenHandThePathToTheOpener) {
    // No game folder is set in the settings, so work/play in the checkout is used.
    const fs::path game = repo / "work/play";
    // Names are compared with their case: "Tervalis.log" is accepted further down, "tervalis.log"
    // is not. An accepted name whose file is missing gets its own sentence.
    EXPECT_EQ(call(app, "open_game_file", {{"name", "tervalis.log"}}).body,
              "That file cannot be opened from here.");
    EXPECT_EQ(call(app, "open_game_file", {{"name", "Tervalis_crash.txt"}}).body,
              "Tervalis_crash.txt does not exist.");
    EXPECT_EQ(call(app, "open_setup_log").body, "There is no setup log yet.");
    write_file(game / "Tervalis.log", "log");
    EXPECT_EQ(call(app, "open_game_file", {{"name", "Tervalis.log"}}).body, "null");
    EXPECT_EQ(opened(1), (game / "Tervalis.log").string() + "\n");
    EXPECT_EQ(call(app, "open_mods_dir").body, "null");
    EXPECT_TRUE(fs::is_directory(game / "mods"));
    write_file(repo / "work/setup.log", "x");
    EXPECT_EQ(call(app, "open_setup_log").body, "null");
    EXPECT_EQ(call(app, "mods_open", {{"folder", "../x"}}).kind, Answer::Kind::Error);
    const std::string long_ok = "https://example.org/" + std::string(2048 - 20, 'a');
    EXPECT_EQ(call(app, "mods_open_page", {{"url", long_ok}}).body, "null");
    EXPECT_EQ(call(app, "mods_open_page", {{"url", "https://a"}}).body, "null"); // 9 bytes, the shortest page
    // Five lines in total: the log from before, the mods folder, the setup log and two pages. The
    // refused "../x" adds none.
    EXPECT_EQ(opened(5), sorted_lines({(game / "Tervalis.log").string(), (game / "mods").string(),
                                       (repo / "work/setup.log").string(), long_ok, "https://a"}));
    for (const std::string& url : {std::string("http://example.org/"), std::string("https://a b"),
                                   std::string("https://a\"b"), std::string("https://"), long_ok + "a"})
        EXPECT_EQ(call(app, "mods_open_page", {{"url", url}}).body, "Only https pages can be opened.") << url;
}

// The opener's failure reaches the player: one that cannot open the path says so
// by its exit code, and a missing opener is named with what to install.
TEST_F(PlayCommands, AnOpenerThatFailsOrIsMissingIsAnError) {
    const fs::path mods = repo / "work/play/mods";
    // Replaces the fixture's script. The answer must carry the exit code, 3, which the launcher
    // can only know by waiting for the opener to end.
    write_file(dir / "bin/xdg-open", "#!/bin/sh\necho 'xdg-open: no method available' >&2\nexit 3\n");
    fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
    for (const char* command : {"open_mods_dir", "open_game_dir"}) {
        const Answer a = call(app, command);
        EXPECT_EQ(a.kind, Answer::Kind::Error) << command;
        EXPECT_EQ(a.body, "Could not open " +
                              (std::string(command) == "open_game_dir" ? mods.parent_path() : mods).string() +
                              ": xdg-open ended with exit code 3. Open it from your file manager instead.")
            << command;
    }
    ScopedEnv no_opener("PATH", "/nonexistent");
    EXPECT_EQ(call(app, "open_mods_dir").body,
              "Could not open " + mods.string() + ": xdg-open was not found (install xdg-utils).");
}

// A pre-build's end records the driver and the log time; a stopped one keeps the driver.
TEST_F(PlayCommands, PreBuildRecordsTheDriverInLauncherJson) {
    Layout layout;
    layout.repo = repo;
    layout.game_dir = dir / "game";
    layout.package_tools = dir / "tools";
    // The recorded log time is compared with this file's, so it must exist before the first run.
    write_file(layout.game_dir / "Tervalis.log", "log");
    // jq -r prints the bare value and a line break, hence the "\n" in the expected texts.
    const auto jq = [&](const char* key) {
        return testing::run_command(
            "jq -r ." + std::string(key) + " " +
            testing::shell_quote((dir / "home/com.tervalis.launcher/launcher.json").string()));
    };
    // The rows depend on their order: the first records "drv 1", and the stopped run with "drv 2"
    // must leave that in place.
    for (const auto& [state, driver, want] :
         {std::tuple{"done", "drv 1", "drv 1"}, std::tuple{"stopped", "drv 2", "drv 1"}}) {
        // Stands in for the game: it writes the end state to pipeline_build.txt in its working
        // folder and exits.
        write_file(layout.game_dir / "Tervalis",
                   std::string("#!/bin/sh\nprintf 'state: ") + state + "\\n' > pipeline_build.txt\n");
        fs::permissions(layout.game_dir / "Tervalis", fs::perms::owner_all);
        {
            std::mutex m;
            std::condition_variable cv;
            bool idle = false;
            const int id = app.events.listen([&](const std::string&, const std::string& payload) {
                std::lock_guard lock(m);
                // Once set, idle stays true, so a later event cannot undo it before the wait
                // looks.
                idle = idle || nlohmann::json::parse(payload)["state"] == "idle";
                cv.notify_all();
            });
            ASSERT_TRUE(play::start_pipeline_build(app, layout, std::string(driver), false, std::nullopt));
            EXPECT_EQ(
                play::start_pipeline_build(app, layout, std::string(driver), false, std::nullopt).error(),
                "The game is already running.");
            std::unique_lock lock(m);
            EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return idle; }));
            // A callback waiting for m can go on once the lock is released. The listener must be
            // removed inside this block, as it refers to m, cv and idle.
            lock.unlock();
            app.events.unlisten(id);
        }
        // The settings are written before the "idle" record goes out.
        EXPECT_EQ(jq("pipelines_driver"), std::string(want) + "\n") << state;
        // The log time is recorded for the stopped run as well, unlike the driver.
        EXPECT_EQ(jq("pipelines_cold_log"), std::to_string(play::log_mtime(layout.game_dir)) + "\n");
    }
}

} // namespace
} // namespace tervalis
