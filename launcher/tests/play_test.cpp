// Starting and watching the game, and the pipeline pre-build, against stand-in
// game scripts: the "game-status" records they lead to, the sentences, the
// report files' freshness, the status file and the stop file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app.h"
#include "platform/process.h"
#include "play/game_watch.h"
#include "play/pipeline_build.h"
#include "play/play_commands.h"
#include "standin_support.h"

namespace tervalis::play {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Every "game-status" record the app sends, with a wait for one that fits.
class StatusLog {
  public:
    // The callback captures `this`, so the id kept here must outlive it: the destructor uses it to
    // take the listener off. Records are stored under the mutex because they can arrive on another
    // thread than the one that waits for them.
    explicit StatusLog(App& app) : app_(app) {
        id_ = app.events.listen([this](const std::string& name, const std::string& payload) {
            if (name != "game-status") return;
            std::lock_guard lock(mutex_);
            seen_.push_back(json::parse(payload));
            changed_.notify_all();
        });
    }
    // Needs the App to be alive still. Declare the App before its log, as the tests here do, so
    // that reverse destruction removes the log first.
    ~StatusLog() { app_.events.unlisten(id_); }

    // The first record (from `from` on) whose state is `state`; fails the test
    // when none comes within a minute.
    json wait_for(const std::string& state, size_t* from = nullptr) {
        // Without `from` the search starts at the first record, so a record that came before the
        // call is found at once and no news is missed between an action and its wait.
        std::unique_lock lock(mutex_);
        size_t at = from ? *from : 0;
        json found;
        const bool ok = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            // `at` lives outside the predicate, so a wake-up looks at the records added since the
            // last one and does not scan the old ones again.
            for (; at < seen_.size(); ++at)
                if (seen_[at]["state"] == state) {
                    found = seen_[at];
                    return true;
                }
            return false;
        });
        EXPECT_TRUE(ok) << "no \"" << state << "\" record";
        // Steps past the record just found, so the next call with the same `from` looks for a
        // later one.
        if (from) *from = at + 1;
        return found;
    }
    // Hands out a copy, so the caller can walk it without the lock while more records may still
    // arrive.
    std::vector<json> all() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    App& app_;
    int id_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> seen_;
};

// The owner's execute permission is what lets the launcher start the file directly. A body without
// an `exit` ends with the status of its last command, so one that ends in a plain `echo` counts as
// exit code 0.
fs::path script(const fs::path& at, const std::string& body) {
    write_file(at, "#!/bin/sh\n" + body + "\n");
    fs::permissions(at, fs::perms::owner_all);
    return at;
}

// One way for the game to end, and the "exited" record it must lead to. The script body leaves the
// reports and the exit code; the other members are compared with the record's fields.
struct Scenario {
    const char* what;
    std::string body; // runs in the game folder
    // Empty when the process ended without an exit code, as after a signal; the record then holds
    // a JSON null.
    std::optional<int> code;
    // Follows the reports as well as the code: a fresh crash report makes it true even beside code
    // 0, while an hour-old freeze report beside code 0 leaves it false.
    bool crashed;
    // Compared as an ordered array, so the order of the entries counts. A stale report is still
    // listed, with `fresh` false.
    std::vector<GameFile> files;
    std::string message;
};

TEST(Play, EachEndingGivesItsSentenceAndFiles) {
    const std::string lacks = "Tervalis stopped before the game started: this processor lacks "
                              "CMPXCHG16B, SSE4.2 or POPCNT, which the "
                              "game needs (an Intel Core i3 / i5 / i7 of 2008 or an AMD FX of 2011, or "
                              "newer). Tervalis_fatal.txt says which.";
    // Expected for exit code 4 with a fresh fatal report that is empty or holds the runtime's
    // processor line. Code 4 without any report gets the plain exit code sentence.
    const std::string built_for = "Tervalis stopped before the game started: it was built for a "
                                  "processor with features this one lacks "
                                  "(Tervalis_fatal.txt says which). Run Set up again: it builds the version "
                                  "of the game for this processor.";
    // The cases fix which source of words wins. A fresh report goes before the error output, and
    // the error output before the bare code. Fatal words lose their "Fatal" heading and have line
    // breaks and runs of spaces folded into single spaces. A likely cause is the trimmed rest of
    // its line; when that is blank the code is told instead, in decimal and as eight hex digits:
    // 255 is 0x000000FF. A report one second older than now still counts as fresh, one from three
    // seconds before the start does not.
    const std::vector<Scenario> cases = {
        {"code 0 after a fresh crash report",
         "echo 'LIKELY CAUSE: x' > Tervalis_crash.txt; echo log > Tervalis.log",
         0,
         true,
         {{"Tervalis_crash.txt", true}, {"Tervalis.log", true}},
         "Tervalis exited normally."},
        {"exit 4, empty fatal report",
         ": > Tervalis_fatal.txt; exit 4",
         4,
         true,
         {{"Tervalis_fatal.txt", true}},
         built_for},
        {"exit 4, the runtime's processor report",
         "printf 'qorn cannot start on this processor.\\n' > Tervalis_fatal.txt; exit 4",
         4,
         true,
         {{"Tervalis_fatal.txt", true}},
         built_for},
        {"exit 4 without a report", "exit 4", 4, true, {}, "Tervalis exited with code 4 (0x00000004)."},
        // A failed start says why in the process's own words (here as the loader writes them).
        {"error output, no report",
         "printf './Tervalis: error while loading shared libraries: libqorn_rt.so: cannot open shared object "
         "file: No such file or directory\\n\\n' >&2; exit 127",
         127,
         true,
         {},
         "Tervalis exited with code 127 (0x0000007F). It wrote: ./Tervalis: error while loading shared "
         "libraries: libqorn_rt.so: cannot open shared object file: No such file or directory"},
        {"error output beside a report",
         "echo noise >&2; printf 'LIKELY CAUSE: x\\n' > Tervalis_crash.txt; exit 1",
         1,
         true,
         {{"Tervalis_crash.txt", true}},
         "The game stopped: x"},
        {"fatal words over lines",
         "printf 'Fatal\\n  the   save\\n\\n folder  is gone \\n' > Tervalis_fatal.txt; exit 3",
         3,
         true,
         {{"Tervalis_fatal.txt", true}},
         "the save folder is gone"},
        {"likely cause",
         "printf 'LIKELY CAUSE:  out of memory \\nmore\\n' > Tervalis_crash.txt; exit 1",
         1,
         true,
         {{"Tervalis_crash.txt", true}},
         "The game stopped: out of memory"},
        {"blank likely cause",
         "printf 'LIKELY CAUSE:   \\n' > Tervalis_crash.txt; exit 255",
         255,
         true,
         {{"Tervalis_crash.txt", true}},
         "Tervalis exited with code 255 (0x000000FF)."},
        {"report from a second ago",
         "echo 'LIKELY CAUSE: a' > Tervalis_crash.txt; touch -d '-1 sec' Tervalis_crash.txt; exit 2",
         2,
         true,
         {{"Tervalis_crash.txt", true}},
         "The game stopped: a"},
        {"report from three seconds ago",
         "echo 'LIKELY CAUSE: a' > Tervalis_crash.txt; touch -d \"@$THREE_SECONDS_BEFORE\" "
         "Tervalis_crash.txt; exit 2",
         2,
         true,
         {{"Tervalis_crash.txt", false}},
         "Tervalis exited with code 2 (0x00000002)."},
        {"stale report, clean exit",
         "touch -d '-1 hour' Tervalis_freeze.txt",
         0,
         false,
         {{"Tervalis_freeze.txt", false}},
         "Tervalis exited normally."},
        {"killed by a signal", "kill -9 $$", std::nullopt, true, {}, "Tervalis was ended by the system."},
    };
    // A QORN_BUILD_CPU from the caller's environment must not decide which processor sentence exit
    // code 4 gets.
    ScopedEnv cpu("QORN_BUILD_CPU", nullptr);
    for (const Scenario& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir game;
        App app;
        StatusLog log(app);
        // The bodies name their reports without a folder, so the script first changes to its own
        // folder.
        const fs::path exe = script(game / "Tervalis", "cd \"$(dirname \"$0\")\"\n" + c.body);
        // Three seconds before the start, counted from before it, so a slow start cannot make it fresh.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        // Set before the start because the child takes its environment then. With a clock of 1000
        // s the script gets 997 and hands it to `touch` as "@997".
        ScopedEnv before("THREE_SECONDS_BEFORE", std::to_string(now.count() - 3).c_str());
        // Returns while the game may still be running; how it ended is known only from the
        // "exited" record waited for next.
        ASSERT_TRUE(start_game(app, exe, game.path(), game / "launcher", false));
        const json end = log.wait_for("exited");
        EXPECT_EQ(end["message"], c.message);
        EXPECT_EQ(end["crashed"], c.crashed);
        EXPECT_EQ(end["code"], c.code ? json(*c.code) : json(nullptr));
        // Starts as an empty array and not as a default json value, which would be null and differ
        // from the empty list that a case without reports expects.
        json files = json::array();
        for (const GameFile& f : c.files)
            files.push_back({{"name", f.name}, {"fresh", f.fresh}});
        EXPECT_EQ(end["files"], files);
        const auto all = log.all();
        // Stops the test here if records are missing, since the next lines index into the list.
        // The three are the starting, the started and the ended one.
        ASSERT_GE(all.size(), 3u);
        EXPECT_EQ(all[0]["message"], "Starting Tervalis...");
        // The process number differs from run to run, so only the start of the sentence is
        // compared.
        EXPECT_TRUE(all[1]["message"].get<std::string>().starts_with("Tervalis started (process "));
    }
}

// A processor that fits no flavour turns the empty fatal report into the
// "lacks" sentence.
TEST(Play, ProcessorThatFitsNoFlavour) {
    // Calls exited_status directly with a made-up end, because a real run would depend on the
    // processor of the test machine.
    RunEnd end;
    end.code = 4;
    end.files = {{"Tervalis_fatal.txt", true}};
    TempDir game;
    write_file(game / "Tervalis_fatal.txt", "");
    // The last argument is the flavour that fits this processor; nullopt says that none does, so
    // setting up again could not help and the sentence must name the missing features.
    EXPECT_TRUE(
        exited_status(end, game.path(), std::nullopt).message.find("this processor lacks CMPXCHG16B") !=
        std::string::npos);
    // With a flavour that fits, the same end must not claim that the processor is too old.
    EXPECT_EQ(exited_status(end, game.path(), "fma").message.find("this processor lacks"), std::string::npos);
}

TEST(Play, TheGameRunsInItsFolderWithTheLauncherFolderSet) {
    TempDir game;
    App app;
    StatusLog log(app);
    // The program lies in bin/ below the game folder, so `pwd` tells the game folder from the
    // program's own. This script must not change folder itself. `$#` records how many arguments it
    // was given.
    const fs::path exe = script(game / "bin/Tervalis", "pwd > seen; echo \"$ZELK_LAUNCHER_DIR|$#\" >> seen");
    // The space in the launcher folder shows that the path reaches the game in one piece. The
    // folder need not exist, as the script just echoes its name.
    ASSERT_TRUE(start_game(app, exe, game.path(), "/launcher here", false));
    log.wait_for("exited");
    // Three facts in one text: the working folder on the first line, then the launcher folder,
    // then 0 arguments.
    EXPECT_EQ(testing::slurp(game / "seen"), game.path().string() + "\n/launcher here|0\n");
}

TEST(Play, TwoQuickStartsStartOneGame) {
    TempDir game;
    App app;
    StatusLog log(app);
    // The script runs until the file `go` appears, so the game is surely still running when the
    // later starts are tried. Each launch appends a line to `runs`.
    const fs::path exe =
        script(game / "Tervalis", "echo run >> runs; while [ ! -e go ]; do sleep 0.05; done");
    // Each thread writes its own element and both are joined before the results are read, so no
    // lock is needed.
    Status results[2];
    std::thread a([&] { results[0] = start_game(app, exe, game.path(), game.path(), false); });
    std::thread b([&] { results[1] = start_game(app, exe, game.path(), game.path(), false); });
    a.join();
    b.join();
    // Exactly one start may succeed. Which thread wins is open, so the next line picks the loser's
    // error.
    EXPECT_NE(results[0].ok(), results[1].ok());
    EXPECT_EQ((results[0].ok() ? results[1] : results[0]).error(), "The game is already running.");
    // A later start from the same App gets the same refusal as the one that lost the race.
    EXPECT_EQ(start_game(app, exe, game.path(), game.path(), false).error(), "The game is already running.");
    write_file(game / "go", "");
    log.wait_for("exited");
    // A single line proves that the refused starts never launched the script; a second launch
    // would have appended another "run".
    EXPECT_EQ(testing::slurp(game / "runs"), "run\n");
    // Comes after the "exited" record on purpose: while the game still ran, the refusal could be
    // the one for a running game and not the one for the missing program.
    EXPECT_EQ(start_game(app, game / "missing.exe", game.path(), game.path(), false).error(),
              "Tervalis was not found at " + (game / "missing.exe").string() + ". Run Set up first.");
}

TEST(Pipelines, StatusFileReading) {
    // One text with many edge cases. Blanks around keys and values and the carriage return are
    // dropped, a line without a colon is skipped, and keys are case-sensitive, so "State" does not
    // replace "state".
    const PipelineStatus s =
        parse_pipeline_status("state: running\r\n  done :  +12 \ntotal: -5\nbuilt: 1e3\nfailed: "
                              "99999999999999999999\nseconds: 83.6\n"
                              "no colon here\nState: ignored\nmessage: a: b\ndone: 13\n");
    EXPECT_EQ(s.state, "running");
    // The later `done` line wins over the earlier one.
    EXPECT_EQ(s.done, 13u);
    // A count that is not a plain number in range reads as 0 and not as a part of it: -5, 1e3 (not
    // 1) and the twenty-digit value, which overflows.
    EXPECT_EQ(s.total, 0u);
    EXPECT_EQ(s.built, 0u);
    EXPECT_EQ(s.failed, 0u);
    EXPECT_DOUBLE_EQ(s.seconds, 83.6);
    // The line is split at its first colon only, so a message may hold colons of its own.
    EXPECT_EQ(s.message, "a: b");
}

TEST(Pipelines, ResultSentences) {
    PipelineStatus done;
    // 83.6 seconds are told rounded, as 84.
    done.state = "done", done.built = 1200, done.seconds = 83.6;
    PipelineStatus some_failed = done;
    some_failed.failed = 3;
    PipelineStatus ready, stopped, no_result, failed, odd;
    ready.state = "ready", stopped.state = "stopped", odd.state = "weird";
    // An error whose message begins with "ended without a result" gets a sentence of its own that
    // points to the log; another error message, such as "no GPU", is put after "failed:".
    no_result.state = "error", no_result.message = "ended without a result (exit code 1)";
    failed.state = "error", failed.message = "no GPU";
    const std::string none =
        "The pipeline build ended without a result (exit code none). See pipeline_build.log.";
    // The second argument says whether a stop was asked for, the third is the exit code, empty
    // when there is none.
    EXPECT_EQ(pipeline_result_sentence(done, false, 0), "Pipelines built: 1200 in 84 s.");
    EXPECT_EQ(pipeline_result_sentence(some_failed, false, 0),
              "Pipelines built: 1200 in 84 s (3 could not be built).");
    EXPECT_EQ(pipeline_result_sentence(ready, false, 0),
              "Pipelines are already built for this GPU and driver.");
    EXPECT_EQ(pipeline_result_sentence(stopped, false, 5),
              "The pipeline build stopped; what was built is kept.");
    EXPECT_EQ(pipeline_result_sentence(no_result, false, 1),
              "The pipeline build ended without a result (exit code 1). See pipeline_build.log.");
    EXPECT_EQ(pipeline_result_sentence(failed, false, 1), "The pipeline build failed: no GPU");
    // With a state it does not know, the function goes by the stop flag: asked for, the run counts
    // as stopped; not asked for, it counts as ended without a result, as the last check shows.
    EXPECT_EQ(pipeline_result_sentence(odd, true, std::nullopt),
              "The pipeline build stopped; what was built is kept.");
    EXPECT_EQ(pipeline_result_sentence(odd, false, std::nullopt), none);
}

TEST(Pipelines, DriverVersions) {
    // Recorded output of the registry tool for three adapters on one driver.
    const std::string reg =
        "\r\nHKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-"
        "08002be10318}\\0000\r\n"
        "    DriverVersion    REG_SZ    31.0.15.3623\r\n\r\n"
        "HKEY_LOCAL_MACHINE\\...\\0001\r\n    DriverVersion    REG_SZ    31.0.15.3623\r\n"
        "HKEY_LOCAL_MACHINE\\...\\0002\r\n    DriverVersion    REG_SZ    31.0.15.3623\r\n"
        "    DriverVersion    REG_DWORD    0x1\r\n\r\nEnd of search: 3 match(es) found.\r\n";
    // Three equal versions fold into one, the carriage returns are gone, and the REG_DWORD entry
    // of the same name is passed over.
    EXPECT_EQ(join_driver_versions(reg_driver_versions(reg)), "31.0.15.3623");
    // Different versions are sorted and joined with a comma, which makes the text independent of
    // the adapter order. The blank inside "b 2" belongs to the version and stays.
    EXPECT_EQ(join_driver_versions(
                  reg_driver_versions("    DriverVersion    REG_SZ    b 2\n DriverVersion REG_SZ a\n")),
              "a,b 2");
    // No match gives an absent value, which callers can tell from a version text.
    EXPECT_EQ(join_driver_versions(reg_driver_versions("End of search: 0 match(es) found.\n")), std::nullopt);
    // Runs of blanks are squeezed, so "Mesa  22.3.6" and "Mesa 22.3.6" are the same driver; the
    // driverName line is not read.
    EXPECT_EQ(join_driver_versions(
                  vulkaninfo_driver_versions("GPU0:\n\tdriverInfo         = Mesa  22.3.6 (LLVM)\n"
                                             "GPU1:\n\tdriverInfo = Mesa 22.3.6 (LLVM)\n\tdriverName = x\n")),
              "Mesa 22.3.6 (LLVM)");
}

TEST(Pipelines, DriverVersionAgreesWithVulkaninfo) {
    // The real tool's summary, read once here; the launcher then reads the same text from a
    // stand-in that prints it at once: the launcher ends a query tool after 10 s, and the real
    // one can take longer on a loaded machine.
    TempDir tools;
    const std::string summary = testing::run_command("vulkaninfo --summary 2>/dev/null");
    write_file(tools / "summary.txt", summary);
    write_file(tools / "vulkaninfo",
               "#!/bin/sh\nexec cat " + testing::shell_quote((tools / "summary.txt").string()) + "\n");
    std::filesystem::permissions(tools / "vulkaninfo", std::filesystem::perms::owner_all);
    // Works the expected text out by other means than the launcher's parser: take what follows
    // "driverInfo =", squeeze and trim blanks, sort bytewise without duplicates, join with commas.
    const std::string expected =
        testing::run_command("sed -n 's/^[[:space:]]*driverInfo[[:space:]]*=[[:space:]]*//p' " +
                             testing::shell_quote((tools / "summary.txt").string()) +
                             " | tr -s ' ' | sed 's/[[:space:]]*$//' | LC_ALL=C sort -u | paste -sd, -");
    if (expected.empty()) GTEST_SKIP() << "vulkaninfo lists no device here";
    {
        // The tool's folder goes in front of the old PATH and does not replace it, since the
        // script still has to find `cat`.
        const char* path = std::getenv("PATH");
        ScopedEnv with_tool("PATH", (tools.path().string() + ":" + (path ? path : "")).c_str());
        // The shell pipeline ends its text with a newline, which the launcher's value lacks.
        EXPECT_EQ(gpu_driver_version().value_or("none") + "\n", expected);
    }
    ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(gpu_driver_version(), std::nullopt) << "absent when vulkaninfo cannot run";
}

// The run folder is the game's while it runs, for every launcher (each claim is
// a launcher of its own), and free once its end is told: a Play pressed on that
// news starts the game again.
TEST(Play, TheRunFolderIsHeldWhileTheGameRunsAndFreeWhenItsEndIsTold) {
    TempDir game;
    App app;
    // Carries the answer from the listener to the test. It can be set once, which fits the single
    // "exited" record of this App's one game.
    std::promise<bool> free_at_end;
    // Claims the folder while the "exited" record is being delivered, so the test fails if the
    // launcher tells the end first and frees the folder afterwards.
    app.events.listen([&](const std::string& name, const std::string& payload) {
        if (name == "game-status" && json::parse(payload)["state"] == "exited")
            free_at_end.set_value(claim_run_folder(game.path()).ok());
    });
    const fs::path exe = script(game / "Tervalis", "while [ ! -e go ]; do sleep 0.05; done");
    ASSERT_TRUE(start_game(app, exe, game.path(), game.path(), false));
    // This refusal names the folder, unlike the shorter one that an App gives for a game it
    // started itself.
    const std::string running =
        "The game is already running in " + game.path().string() + ": close it first, then press Play again.";
    EXPECT_EQ(claim_run_folder(game.path()).error(), running);
    App other;
    // A second App plays another launcher: it knows nothing of the first one's game, so the claim
    // on the folder has to stop it.
    EXPECT_EQ(start_game(other, exe, game.path(), game.path(), false).error(), running);
    write_file(game / "go", "");
    EXPECT_TRUE(free_at_end.get_future().get());
}

// Runs the pre-build with a shell script in place of the game program. The script writes the
// status file the launcher reads, and the tests check the records, the files left in the game
// folder and the finished callback.
class PreBuild : public ::testing::Test {
  protected:
    // The script notes its arguments and ZELK_LOG in the file `args` before the body runs, so a
    // test can check the command line afterwards.
    PipelineBuildJob job(const std::string& body) {
        PipelineBuildJob j;
        j.game_dir = game.path();
        j.exe = script(game / "Tervalis", "cd \"$(dirname \"$0\")\"\necho \"$* $ZELK_LOG\" > args\n" + body);
        j.launcher_dir = game / "launcher";
        j.on_finished = [this](const PipelineStatus& s) { finished.push_back(s); };
        return j;
    }
    // Runs the job, asks it to stop once it reports progress, and gives the end record.
    json run_and_stop(const PipelineBuildJob& j) {
        // run_pipeline_build returns when the build is over, so it needs a thread of its own here.
        // The stop is asked for after the first "building" record, when the script is known to
        // have written its progress.
        std::thread run([&] { run_pipeline_build(app, j); });
        log.wait_for("building");
        app.pipeline_stop.store(true);
        const json end = log.wait_for("idle");
        // The thread uses the caller's job and this App by reference, so it must end before either
        // goes away.
        run.join();
        return end;
    }
    // A run that ignores the stop file is ended with its child after the grace.
    void expect_tree_ended(const PipelineBuildJob& j) {
        // A run ended by force gives the same sentence as one that obeys the stop.
        EXPECT_EQ(run_and_stop(j)["message"], "The pipeline build stopped; what was built is kept.");
        // The grandchild was in the run's group: killed (its end is delivered a
        // moment later), so soon gone or a zombie that nobody here reaps.
        const std::string proc =
            "/proc/" + std::to_string(std::stoul(testing::slurp(j.game_dir / "child"))) + "/stat";
        std::string state;
        // Up to 2000 looks 5 ms apart, so about ten seconds at least before the child counts as
        // still alive.
        for (int i = 0; i < 2000; ++i) {
            const std::string stat = testing::slurp(proc);
            // The state letter follows the program name in brackets, and the name may itself hold
            // a bracket, hence the search from the end: "42 (sleep) Z 1" gives "Z". An empty text
            // means the process entry is gone.
            state = stat.empty() ? "gone" : stat.substr(stat.rfind(')') + 2, 1);
            if (state == "gone" || state == "Z") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(state == "gone" || state == "Z") << state;
    }
    // The order of these members matters: the log registers with the app when built and leaves it
    // when destroyed, so the app must come first.
    TempDir game;
    App app;
    StatusLog log{app};
    std::vector<PipelineStatus> finished;
};

TEST_F(PreBuild, ProgressThenTheDoneSentence) {
    // The script holds at 5 of 10 until the test has seen that record and writes `go`; without the
    // wait the launcher could read the file only after the final state had replaced it.
    PipelineBuildJob j = job("printf 'state: running\\ndone: 5\\ntotal: 10\\n' > pipeline_build.txt\n"
                             "while [ ! -e go ]; do sleep 0.05; done\n"
                             "printf 'state: done\\ndone: 10\\ntotal: 10\\nbuilt: 1200\\nfailed: "
                             "0\\nseconds: 83.6\\n' > pipeline_build.txt");
    j.force = true;
    std::thread run([&] { run_pipeline_build(app, j); });
    const json progress = log.wait_for("building");
    EXPECT_EQ(progress["message"], "Building pipelines: 5 of 10");
    EXPECT_EQ(progress["done"], 5);
    EXPECT_EQ(progress["total"], 10);
    write_file(game / "go", "");
    const json end = log.wait_for("idle");
    run.join();
    EXPECT_EQ(end["message"], "Pipelines built: 1200 in 84 s.");
    // The last "pipeline_build.log" is no argument but the value of ZELK_LOG, which the script
    // prints after its arguments. `--force` is there because the job asked for it.
    EXPECT_EQ(testing::slurp(game / "args"), "--build-pipelines --status pipeline_build.txt --log "
                                             "pipeline_build.log --force pipeline_build.log\n");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].built, 1200u);
    // The status file keeps the same numbers while the script waits, however often it is read, so
    // a single "building" record may come of it.
    size_t building = 0;
    for (const json& s : log.all())
        building += s["state"] == "building";
    EXPECT_EQ(building, 1u) << "the same numbers are not sent again";
}

TEST_F(PreBuild, SilentFailureLeavesTheFourLineStatus) {
    const PipelineBuildJob j = job("exit 1");
    run_pipeline_build(app, j);
    // The script wrote no status at all, so this file is the launcher's own record of the failure,
    // with the exit code in its message.
    EXPECT_EQ(testing::slurp(game / "pipeline_build.txt"),
              "state: error\ndone: 0\ntotal: 0\nmessage: ended without a result (exit code 1)\n");
    EXPECT_EQ(log.wait_for("idle")["message"],
              "The pipeline build ended without a result (exit code 1). See pipeline_build.log.");
    EXPECT_FALSE(fs::exists(game / "pipeline_build.txt.stop"));
}

TEST_F(PreBuild, StopAskedThroughTheStopFile) {
    // Ends only when the stop file appears and keeps a copy of its content in `got`, since the
    // stop file itself may be cleared away.
    const PipelineBuildJob j = job("printf 'state: running\\ndone: 1\\ntotal: 4\\n' > pipeline_build.txt\n"
                                   "while [ ! -e pipeline_build.txt.stop ]; do sleep 0.05; done\ncat "
                                   "pipeline_build.txt.stop > got; exit 5");
    EXPECT_EQ(run_and_stop(j)["message"], "The pipeline build stopped; what was built is kept.");
    EXPECT_EQ(testing::slurp(game / "got"), "stop\n");
    // The script's last status said "running", so the "stopped" read here was put there by the
    // launcher.
    EXPECT_EQ(read_pipeline_status(game.path())->state, "stopped");
    // The record sent while stopping must keep the last known progress, here 1, so the display
    // does not fall back to 0.
    bool stopping = false;
    for (const json& s : log.all())
        stopping |= s["message"] == "Stopping the pipeline build..." && s["done"] == 1;
    EXPECT_TRUE(stopping);
}

// Starts a child, then waits on it without ever looking for the stop file. The child's number is
// written before the status, so it is there once a "building" record has been seen.
const char* kIgnoresStop = "sleep 1000 & echo $! > child\n"
                           "printf 'state: running\\ndone: 1\\ntotal: 4\\n' > pipeline_build.txt\nwait";

TEST_F(PreBuild, IgnoringTheStopFileEndsTheTree) {
    PipelineBuildJob j = job(kIgnoresStop);
    // Shortens the wait between the stop file and the forced end, which otherwise is 20 seconds.
    j.stop_grace = std::chrono::milliseconds(300);
    expect_tree_ended(j);
}

TEST_F(PreBuild, IgnoringTheStopFileEndsTheTreeAfterTwentySeconds) {
    if (!std::getenv("TERVALIS_SLOW"))
        GTEST_SKIP() << "the 20 s grace runs in the slow suite (launcher_play_slow)";
    // Taken before the run, so the measured time includes the whole grace; the steady clock is not
    // moved by changes of the system time.
    const auto start = std::chrono::steady_clock::now();
    expect_tree_ended(job(kIgnoresStop));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(PreBuild, AFailedBuildStillStartsTheGame) {
    // One script plays both parts: called with --build-pipelines it fails at once, called without
    // it leaves the file `played`.
    PipelineBuildJob j = job("[ \"$1\" = --build-pipelines ] && exit 1; echo played > played");
    j.then_play = false;
    run_pipeline_build(app, j);
    EXPECT_EQ(log.wait_for("exited")["message"], "Tervalis exited normally.");
    EXPECT_EQ(testing::slurp(game / "played"), "played\n");
}

// The staleness table of the play command.
TEST(Pipelines, StalenessOfTheRecordedPipelines) {
    TempDir game;
    const fs::path exe = game / "Tervalis";
    LauncherConfig config;
    config.pipelines_driver = "d1";
    // Sets a file's time back by hand, so the comparisons below do not depend on how fast the
    // files are written. Writing a file again makes it new, which is why `age` follows the
    // rewrites.
    auto age = [&](const fs::path& p, int seconds) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
    };
    // Reads `config` by reference, so the later changes to it count in the next call.
    const auto stale = [&] { return pipelines_stale(game.path(), exe, std::string("d1"), config); };
    EXPECT_FALSE(stale()) << "no keys file";
    write_file(game / "pipeline_keys.bin", std::string(16, 'k'));
    EXPECT_FALSE(stale()) << "16 bytes hold no key";
    // One byte more than the 16 that hold no key is enough to count as recorded pipelines.
    write_file(game / "pipeline_keys.bin", std::string(17, 'k'));
    EXPECT_TRUE(stale()) << "no pre-build yet";
    // The program is 100 s old and the build record 50 s, so the build is the newer one and still
    // holds.
    write_file(exe, "exe");
    age(exe, 100);
    write_file(game / "pipeline_build.txt", "state: done\n");
    age(game / "pipeline_build.txt", 50);
    EXPECT_FALSE(stale());
    write_file(game / "pipeline_build.txt", "state: stopped\n");
    age(game / "pipeline_build.txt", 50);
    EXPECT_TRUE(stale()) << "the last run did not finish";
    write_file(game / "pipeline_build.txt", "state: done\n");
    age(game / "pipeline_build.txt", 50);
    // Now the program is 10 s old and the record 50 s: the build belongs to an earlier program.
    age(exe, 10);
    EXPECT_TRUE(stale()) << "set-up ran since";
    age(exe, 100);
    EXPECT_TRUE(pipelines_stale(game.path(), exe, std::string("d2"), config)) << "driver changed";
    // A driver that cannot be read is no proof of a change, so it must not cause a rebuild.
    EXPECT_FALSE(pipelines_stale(game.path(), exe, std::nullopt, config)) << "unknown driver";
    // Any one of these phrases in the game's log makes the build stale, also in the middle of a
    // line.
    for (const char* line : {"the driver's cache is cold", "pipeline cache made by another driver build",
                             "pipeline cache made on another GPU"}) {
        write_file(game / "Tervalis.log", std::string("a\r\nx ") + line + " y\r\n");
        EXPECT_TRUE(stale()) << line;
    }
    // Remembers the time of the log already acted on; otherwise the same old line would ask for a
    // rebuild at each start.
    config.pipelines_cold_log = log_mtime(game.path());
    EXPECT_FALSE(stale()) << "this log was seen at the last pre-build";
    // Makes the log count again, so that the next result comes from the "ready" state and not from
    // the remembered time.
    config.pipelines_cold_log = 0;
    write_file(game / "pipeline_build.txt", "state: ready\n");
    age(game / "pipeline_build.txt", 50);
    EXPECT_FALSE(stale()) << "ready turns the log test off";
    write_file(game / "pipeline_build.txt", "state: done\n");
    age(game / "pipeline_build.txt", 50);
    // 8u << 20 is 8388608 bytes of filler, which puts the phrase just past the part that is
    // searched.
    write_file(game / "Tervalis.log", std::string(8u << 20, 'x') + "\nthe driver's cache is cold\n");
    EXPECT_FALSE(stale()) << "beyond the first 8 MiB";
    fs::remove(game / "Tervalis.log");
    // The ini names another keys file, with a backslash as folder separator: keys\run.bin is the
    // file keys/run.bin written below.
    write_file(game / "Tervalis.ini", "[nvn]\npipeline_keys = keys\\run.bin\n");
    EXPECT_FALSE(stale()) << "keys/run.bin is missing";
    write_file(game / "keys/run.bin", std::string(20, 'k'));
    fs::remove(game / "pipeline_build.txt");
    EXPECT_TRUE(stale());
    // A folder without a log gives 0, the same value that stands for "no log remembered" above.
    EXPECT_EQ(log_mtime(game / "nowhere"), 0u);
}

} // namespace
} // namespace tervalis::play
