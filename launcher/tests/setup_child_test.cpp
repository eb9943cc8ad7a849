// The set-up's child processes against our stand-in tool and the real ninja:
// progress lines, log batches, exit codes, and a cancel that ends the tree.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "setup/step_child.h"
#include "standin_support.h"

namespace tervalis::setup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Standins;
using testing::TempDir;

TEST(ProgressGrammar, TheThreeFormsAndWhatTheyRefuse) {
    struct Case {
        const char* line;
        std::optional<Progress> want;
    };
    // A message is taken only after a unit word: "files Compiling main" gives "Compiling main",
    // while a lone "Compiling" is read as the unit and gives none. A unit followed by a space
    // gives an empty message, which differs from no message. Numbers must fit 64 bits, so 2^64 is
    // refused and 2^64 - 1 passes, even with a total of 1.
    const Case cases[] = {
        {"@progress 3 10", Progress{3, 10, std::nullopt}},
        {"@progress 3 10 files Compiling main", Progress{3, 10, "Compiling main"}},
        {"@progress 3 10 Compiling", Progress{3, 10, std::nullopt}},
        {"@progress 3 10 files ", Progress{3, 10, ""}},
        {"@progress +3\t10", Progress{3, 10, std::nullopt}},
        {"@progress 3 ten", std::nullopt},
        {"@progress -1 5", std::nullopt},
        {"@progress 18446744073709551616 1", std::nullopt},
        {"@progress 18446744073709551615 1", Progress{UINT64_MAX, 1, std::nullopt}},
        {"scan: 4096 252686", Progress{4096, 252686, std::nullopt}},
        {"scan: 4096 252686 files", Progress{4096, 252686, std::nullopt}},
        {"[12/345] Building main.o", Progress{12, 345, std::nullopt}},
        {"[ 12 / 345 ] x", Progress{12, 345, std::nullopt}},
        {"[12] no slash", std::nullopt},
        {"[1a/345]", std::nullopt},
        {"[12/345", std::nullopt},
        {"@progress [1/2]", std::nullopt}, // matched @progress: not tried as "["
        {"progress 1 2", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_progress_line(c.line), c.want) << c.line;
    // The tool sends a backslash and an "n" as two characters, so that a message of several lines
    // fits on one output line; they become a real line break here.
    EXPECT_EQ(error_line_text("@error first\\nsecond"), "first\nsecond");
    EXPECT_EQ(error_line_text("@errors x"), std::nullopt);
    // 3221225477 is 0xC0000005. Large codes of this kind are shown in hexadecimal, small ones such
    // as 1 in decimal.
    EXPECT_EQ(exit_code_text(static_cast<int64_t>(3221225477u)), "0xc0000005");
    EXPECT_EQ(exit_code_text(1), "1");
    // Backslashes are doubled and inner quotes escaped, so the borders between arguments stay
    // visible in the log.
    EXPECT_EQ(quoted_command({"C:\\uv.exe", {"a b", "say \"hi\""}, {}}),
              R"("C:\\uv.exe" "a b" "say \"hi\"")");
}

// A run of one step with the events it produced.
struct Recorded {
    // `context` refers to `shared` and its callbacks fill the two lists through `this`. The lists
    // and `shared` must therefore be declared before it, and a Recorded must not be copied or
    // moved.
    Shared shared;
    std::vector<SetupStatus> statuses;
    std::vector<std::vector<std::string>> batches;
    SetupContext context;
    explicit Recorded(const fs::path& log)
        : context(
              log, shared, [this](const SetupStatus& s) { statuses.push_back(s); },
              [this](const std::vector<std::string>& b) { batches.push_back(b); }) {
        // Opened for appending, so several steps in one test add to the same file.
        context.log_file = std::make_unique<std::ofstream>(log, std::ios::app);
    }
    // Joins the batches in order of arrival; tests that care about batch borders read `batches`
    // directly.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& b : batches)
            out.insert(out.end(), b.begin(), b.end());
        return out;
    }
};

class StepChild : public ::testing::Test {
  protected:
    Standins tools;
    TempDir work;
    Recorded rec{work / "setup.log"};
    Outcome run(const std::string& step, const json& rule, const std::string& program = "git") {
        tools.plan(json::array({rule}));
        return run_step_child(rec.context, step, "Fetching things", {program, {"a"}, {{"NX_JOBS", "7"}}},
                              work.path());
    }
};

TEST_F(StepChild, OutputLinesProgressAndEnvironment) {
    // The raw text mixes CR LF and LF and ends without a line feed, so the reader must also
    // deliver a last, unfinished line. The "@progress 4 4" line comes through the other pipe.
    const Outcome o =
        run("x", {{"raw", "@progress 1 4 files Reading a\r\nscan: 2 4\r\n[3/4] c\nlast without feed"},
                  {"stderr", json::array({"@progress 4 4"})}});
    ASSERT_TRUE(o.is_finished()) << o.message;
    const auto lines = rec.lines();
    // The command line, four lines from standard output and one from standard error.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], R"(> "git" "a")");
    // The two pipes interleave; each keeps its order.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "last without feed"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "@progress 1 4 files Reading a"), 1);
    for (const auto& l : lines)
        EXPECT_EQ(l.find('\r'), std::string::npos);
    std::vector<std::pair<uint64_t, std::string>> reports;
    for (const auto& s : rec.statuses) {
        EXPECT_EQ(s.state, "running");
        EXPECT_EQ(s.step, "x");
        reports.emplace_back(s.done, s.message);
    }
    // The first report comes before any output: nothing done yet, with the step's title as the
    // message.
    EXPECT_EQ(reports.front(), (std::pair<uint64_t, std::string>{0, "Fetching things"}));
    EXPECT_NE(std::find(reports.begin(), reports.end(), std::pair<uint64_t, std::string>{1, "Reading a"}),
              reports.end());
    // "[3/4] c" yields no message of its own, so the report falls back to the title.
    EXPECT_NE(
        std::find(reports.begin(), reports.end(), std::pair<uint64_t, std::string>{3, "Fetching things"}),
        reports.end());
    const auto call = tools.calls().at(0);
    EXPECT_EQ(call["argv"], json::array({"a"}));
    EXPECT_EQ(call["cwd"], work.path().string());
    // NX_JOBS comes from the command; the other two are added for the step. The NINJA_STATUS
    // format prints finished and total edges in the bracket form that parse_progress_line reads.
    // PYTHONUNBUFFERED makes Python write its lines at once instead of holding them back when its
    // output is a pipe.
    EXPECT_EQ(call["env"], json({{"NX_JOBS", "7"}, {"NINJA_STATUS", "[%f/%t] "}, {"PYTHONUNBUFFERED", "1"}}));
    // Zero stands for "no child running". A number left here after the end could later belong to
    // another process.
    EXPECT_EQ(rec.shared.child_pid.load(), 0u);
    // setup.log holds every line too.
    const std::string file = testing::slurp(work / "setup.log");
    EXPECT_NE(file.find("> \"git\" \"a\"\n"), std::string::npos);
    EXPECT_NE(file.find("last without feed\n"), std::string::npos);
}

TEST_F(StepChild, BurstsComeInBatchesOfAtMost201) {
    ASSERT_TRUE(run("x", {{"burst", 500}}).is_finished());
    size_t total = 0;
    for (const auto& b : rec.batches) {
        // With this limit the 501 lines need at least three batches; the total below shows that
        // none is lost or sent twice at a border.
        EXPECT_LE(b.size(), 201u);
        total += b.size();
    }
    EXPECT_EQ(total, 501u); // the command line and the burst
    // log_lines is shared with the code that logs, so it is read under its mutex.
    std::lock_guard lock(rec.shared.log_mutex);
    EXPECT_EQ(rec.shared.log_lines.back(), "burst 499");
}

TEST_F(StepChild, ExitCodesDecideTheOutcome) {
    struct Case {
        const char* step;
        json rule;
        Outcome::Kind kind;
        std::string message;
    };
    // Starts with the bracket that closes "(exit code: N", so each case adds only its title and
    // code.
    const std::string tail =
        "). The last lines of the log say why; the full log is " + (work / "setup.log").string() + ".";
    // The last @error line wins over earlier ones and over the general sentence. Exit code 2 means
    // "stopped" only in the "build" step and only without an @error line; in step "x" it is a
    // failure. With exit code 0, @error lines are ignored.
    const Case cases[] = {
        {"x",
         {{"lines", json::array({"@error first\\nsecond", "@error two\\nlines"})}, {"exit", 1}},
         Outcome::Kind::Failed,
         "two\nlines"},
        {"x", {{"exit", 1}}, Outcome::Kind::Failed, "Fetching things failed (exit code: 1" + tail},
        {"x", {{"exit", 2}}, Outcome::Kind::Failed, "Fetching things failed (exit code: 2" + tail},
        {"build", {{"exit", 2}}, Outcome::Kind::Stopped, ""},
        {"build", {{"lines", json::array({"@error broken"})}, {"exit", 2}}, Outcome::Kind::Failed, "broken"},
        {"x", {{"lines", json::array({"@error ignored on success"})}}, Outcome::Kind::Finished, ""},
    };
    // The cases share one context, so the second one also shows that an @error text from an
    // earlier run is not carried over.
    for (const Case& c : cases) {
        const Outcome o = run(c.step, c.rule);
        EXPECT_EQ(o.kind, c.kind) << c.rule.dump();
        EXPECT_EQ(o.message, c.message) << c.rule.dump();
    }
    // A child ended by a signal has no exit code: the shell's 128 + signal.
    const Outcome killed =
        run_step_child(rec.context, "x", "Killing", {"/bin/sh", {"-c", "kill -9 $$"}, {}}, work.path());
    EXPECT_EQ(killed.message, "Killing failed (exit code: 137" + tail);
    // A program that cannot be started has no exit code; the system's reason takes its place,
    // without the hint about the log.
    const Outcome missing =
        run_step_child(rec.context, "x", "Nothing", {"/no/such/tool", {}, {}}, work.path());
    EXPECT_EQ(missing.message, R"(could not start "/no/such/tool": No such file or directory)");
}

// The file under /proc reads as empty once the process is gone. The state letter follows the
// bracket that closes the program's name, hence the search for ") Z ".
bool gone(uint32_t pid) {
    // A killed process that init has not reaped yet is dead too.
    const std::string stat = testing::slurp("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
}

// Waits without a time limit and reads the file as soon as it exists, so the writer must make it
// appear with the number already in it; std::stoul throws on empty text.
uint32_t wait_for_pid(const fs::path& file) {
    while (!fs::exists(file))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return static_cast<uint32_t>(std::stoul(testing::slurp(file)));
}

TEST_F(StepChild, CancelEndsTheChildAndItsGrandchild) {
    const fs::path pidfile = work / "pid";
    tools.plan(json::array({{{"pidfile", pidfile.string()}, {"grandchild", true}, {"sleep", 60}}}));
    Outcome outcome;
    // run_step_child blocks until the step ends, so it needs its own thread. `outcome` may be read
    // only after the join.
    std::thread run([&] {
        outcome = run_step_child(rec.context, "x", "Sleeping", {"git", {}, {}}, work.path());
    });
    const uint32_t child = wait_for_pid(pidfile);
    // Waiting for both files makes sure that the whole tree is running before the cancel;
    // otherwise the grandchild might not exist yet.
    const uint32_t grandchild = wait_for_pid(pidfile.string() + ".grandchild");
    EXPECT_EQ(rec.shared.child_pid.load(), child);
    // Only the flag: the loop itself ends the tree within one wait.
    rec.shared.cancel_requested.store(true);
    run.join();
    EXPECT_TRUE(outcome.is_stopped());
    EXPECT_EQ(rec.shared.child_pid.load(), 0u);
    // Checked without waiting: the tree must have ended by the time run_step_child returns.
    EXPECT_TRUE(gone(child));
    EXPECT_TRUE(gone(grandchild));
    // Cancelled before the start: nothing is started, reported or logged.
    const size_t calls = tools.calls().size(), statuses = rec.statuses.size(), batches = rec.batches.size();
    // The cancel flag is still set from above, which is what stops this step before its start.
    EXPECT_TRUE(run_step_child(rec.context, "x", "Not run", {"git", {}, {}}, work.path()).is_stopped());
    EXPECT_EQ(tools.calls().size(), calls);
    EXPECT_EQ(rec.statuses.size(), statuses);
    EXPECT_EQ(rec.batches.size(), batches);
}

// The launcher is killed while a step runs, alone or with its whole process
// group (a desktop's force-quit, a closed terminal): the step's child and
// grandchild end with it, so the next set-up does not build beside them.
TEST_F(StepChild, ALauncherKilledMidStepTakesTheStepTreeWithIt) {
    struct Case {
        const char* what;
        bool group;
        int signal;
    };
    const Case cases[] = {
        {"kill -9 of the launcher", false, SIGKILL},
        {"kill -9 of the launcher's process group", true, SIGKILL},
        {"hang-up of the launcher's process group", true, SIGHUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One file name for each case (pid-0, pid-1, pid-2), because wait_for_pid would accept a
        // file left by the case before.
        const fs::path pidfile = work / (std::string("pid-") + std::to_string(&c - cases));
        tools.plan(json::array({{{"pidfile", pidfile.string()}, {"grandchild", true}, {"sleep", 60}}}));
        const pid_t launcher = fork();
        ASSERT_GE(launcher, 0);
        if (launcher == 0) {
            setpgid(0, 0); // a group of its own, as a launcher started from a terminal has
            run_step_child(rec.context, "build", "Building", {"git", {}, {}}, work.path());
            // _exit skips destructors and the test framework's own ending, which in this forked
            // copy would otherwise delete folders that the parent still uses.
            _exit(0);
        }
        // Both sides set the group, because either may run first. The group must exist before the
        // kill below, and it keeps that signal away from the test's own group.
        setpgid(launcher, launcher);
        const uint32_t child = wait_for_pid(pidfile);
        const uint32_t grandchild = wait_for_pid(pidfile.string() + ".grandchild");
        ASSERT_FALSE(gone(child));
        // A negative number addresses the whole process group.
        kill(c.group ? -launcher : launcher, c.signal);
        int status = 0;
        ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
        // Shows that the signal ended the launcher, rather than the step finishing and reaching
        // _exit(0).
        EXPECT_TRUE(WIFSIGNALED(status));
        // Generous: only a hang fails.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The child and grandchild are not this process's own children, so waitpid cannot wait for
        // them; their state is polled instead.
        while (!(gone(child) && gone(grandchild)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(gone(child));
        EXPECT_TRUE(gone(grandchild));
        for (uint32_t left : {child, grandchild}) // never left behind by a failed case
            if (!gone(left)) kill(static_cast<pid_t>(left), SIGKILL);
    }
}

TEST_F(StepChild, RealNinjaReportsItsEdges) {
    if (testing::run_command("command -v ninja").empty()) GTEST_SKIP() << "ninja is not installed";
    // Five edges without inputs, each making one file, so the total that ninja reports is known to
    // be 5.
    std::string build = "rule touch\n  command = touch $out\n  description = TOUCH $out\n";
    for (int i = 0; i < 5; ++i)
        build += "build out" + std::to_string(i) + ": touch\n";
    testing::write_file(work / "ninja" / "build.ninja", build);
    const Outcome o =
        run_step_child(rec.context, "lift", "Building",
                       {"ninja", {"-C", (work / "ninja").string(), "-j", "2"}, {}}, work.path());
    ASSERT_TRUE(o.is_finished()) << o.message;
    EXPECT_EQ(rec.lines().at(0), "> \"ninja\" \"-C\" \"" + (work / "ninja").string() + "\" \"-j\" \"2\"");
    uint64_t last = 0;
    for (const auto& s : rec.statuses) {
        EXPECT_GE(s.done, last) << "reports rise";
        last = s.done;
        // A total of zero means that no total is known yet, as in the opening report; once there
        // is one, it must be 5.
        if (s.total) {
            EXPECT_EQ(s.total, 5u);
        }
    }
    EXPECT_EQ(rec.statuses.back().done, 5u);
    EXPECT_EQ(rec.statuses.back().total, 5u);
}

TEST(SetupLog, RingKeepsTheLast600Lines) {
    Shared shared;
    std::vector<std::vector<std::string>> seen;
    // No log file is opened and the status callback is empty; log_step_lines has to work without
    // them.
    SetupContext context("setup.log", shared, {},
                         [&](const std::vector<std::string>& b) { seen.push_back(b); });
    log_step_lines(context, {});
    EXPECT_TRUE(seen.empty());
    std::vector<std::string> lines;
    for (int i = 0; i < 700; ++i)
        lines.push_back("line " + std::to_string(i));
    log_step_lines(context, lines);
    ASSERT_EQ(shared.log_lines.size(), 600u);
    EXPECT_EQ(shared.log_lines.front(), "line 100");
    EXPECT_EQ(seen.at(0).size(), 700u);
}

TEST(FindOnPath, ListRulesOfEachSystem) {
    TempDir dir;
    testing::write_file(dir / "a" / "tool", "x");
    // The ";" in the folder's name makes the two sets of list rules give different results for the
    // same folder.
    fs::create_directories(dir / "b;c");
    fs::create_symlink(dir / "a" / "tool", dir / "b;c" / "linked");
    fs::create_directory(dir / "a" / "folder");
    {
        // Here: ":" separates, and a link to a program counts (Debian's alternatives).
        testing::ScopedEnv path(
            "PATH",
            (dir.path().string() + "/none:" + (dir / "a").string() + ":" + (dir / "b;c").string()).c_str());
        // The first entry, a folder that does not exist, is passed over without ending the search.
        EXPECT_EQ(find_on_path("tool"), dir / "a" / "tool");
        EXPECT_EQ(find_on_path("linked"), dir / "b;c" / "linked");
        EXPECT_EQ(find_on_path("folder"), std::nullopt);
        EXPECT_EQ(find_tool({"missing", "tool"}, {}), dir / "a" / "tool");
        // The names are tried on PATH first; only then come the given full paths, in order,
        // skipping those that do not exist.
        EXPECT_EQ(find_tool({"missing"}, {dir / "nowhere", dir / "a" / "tool"}), dir / "a" / "tool");
    }
    {
        // Windows: ";" separates, double quotes group, links are not files.
        testing::ScopedEnv path("PATH",
                                ("\"" + (dir / "b;c").string() + "\";" + (dir / "a").string()).c_str());
        EXPECT_EQ(find_on_path("tool", platform::kWindowsToolNames), dir / "a" / "tool");
        EXPECT_EQ(find_on_path("linked", platform::kWindowsToolNames), std::nullopt);
        // A regular file in the quoted folder is found, so "linked" was refused for being a link
        // and not because its folder was left out.
        testing::write_file(dir / "b;c" / "quoted", "x");
        EXPECT_EQ(find_on_path("quoted", platform::kWindowsToolNames), dir / "b;c" / "quoted");
    }
    testing::ScopedEnv unset("PATH", nullptr);
    EXPECT_EQ(find_on_path("tool"), std::nullopt);
}

} // namespace
} // namespace tervalis::setup
