// The harness through the real entry path: the probe title (samples/probe_title) runs in a copy
// of its run folder, with [test] keys added to its INI. Its probes give the harness the
// player's state, the loader and warps; its frame function is the frame boundary.
#include "support/run_command.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// Ids in the text form that the scripts take after @area, @warp and @assert. The scripts wait for
// kFar after pushing the stick right; kWorld2 and kArea2 are the target of the warp.
const std::string kWorld1 = "00000001-0000-0000-0000-000000000000";
const std::string kNear = "000000a1-0000-0000-0000-000000000000";
const std::string kFar = "000000a2-0000-0000-0000-000000000000";
const std::string kWorld2 = "00000002-0000-0000-0000-000000000000";
const std::string kArea2 = "000000b7-0000-0000-0000-000000000000";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so a run that wrote nothing shows up in the caller's comparison.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the title in `dir` (made from the built run folder) with the script text and keys;
// gives the exit code.
int run_probe(const fs::path& dir, const std::string& script, const Keys& keys) {
    const fs::path run = PROBE_RUN_DIR;
    fs::create_directories(dir);
    for (const char* sub : {"exefs", "romfs"})
        fs::copy(run / sub, dir / sub, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // Since [test] comes last, lines added to the end of this text become [test] keys. A section
    // placed after it in the built file would take them instead.
    std::string ini = slurp(run / "Tervalis.ini"); // its last section is [test]
    // An empty script writes no s.txt and no script key, which is how the replay runs get their
    // input from the recording alone.
    if (!script.empty()) {
        std::ofstream(dir / "s.txt") << script;
        ini += "script = s.txt\n";
    }
    for (const auto& [k, v] : keys)
        ini += k + " = " + v + "\n";
    std::ofstream(dir / "Tervalis.ini") << ini;
    int status = 0;
    // The cd makes relative names such as s.txt, rec.nxin and testout land in this run's own
    // folder, so runs do not overwrite one another. The title's output goes to out.txt there.
    qorn_test::run("cd '" + dir.string() + "' && '" PROBE_TITLE "' >out.txt 2>&1", &status);
    // A title killed by signal 11 gives 139, the form a shell uses as well, so a crash cannot be
    // taken for one of the exit codes 0, 1 or 6 that the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Python's print ends the message with a newline, which callers must add to the text they expect.
std::string result_message(const fs::path& dir) {
    return qorn_test::run("python3 -c \"import json,sys; print(json.load(open(sys.argv[1]))['message'])\" '" +
                          (dir / "testout" / "result.json").string() + "'");
}

// Takes the 16 characters that follow the five of "h":" on a frame line. The header does not start
// with {"f": and is skipped, as are lines with a label; an extra entry from either would shift the
// index that the tests use as the frame number.
std::vector<std::string> hashes_of(const fs::path& trace) {
    std::vector<std::string> out;
    std::istringstream in(slurp(trace));
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find("{\"f\":");
        size_t h = line.find("\"h\":\"");
        if (at == 0 && h != std::string::npos && line.find("\"label\"") == std::string::npos)
            out.push_back(line.substr(h + 5, 16));
    }
    return out;
}

// A main-module symbol's offset, as llvm-nm reads the module's symbols ("" when absent).
std::string main_symbol_offset(const std::string& name) {
    // The first command name is tried, then the plain one if it fails. awk compares the whole
    // third column, so a longer symbol that contains the name does not match. The result is hex
    // digits without 0x.
    const std::string elf = std::string(PROBE_RUN_DIR) + "/probe_modules_elf/main.so";
    std::string nm =
        qorn_test::run("(llvm-nm-14 -D --defined-only '" + elf + "' || llvm-nm -D --defined-only '" + elf +
                       "') 2>/dev/null | awk '$3 == \"" + name + "\" {print $1}'");
    return nm.substr(0, nm.find('\n'));
}

} // namespace

TEST(ProbeTitle, DeterministicRunsGiveEqualFilesAndTheReplayTheSameHashes) {
    const fs::path root = qorn_test::scratch_dir("probe_det");
    // Right for 30 frames (x reaches 20 after 10: the far area), A once, then pass.
    const std::string script =
        "@timeout 600\nstick l 1 0 for 30\n@area " + kFar + "\npress A for 4\nwait 10\n@pass\n";
    // The relative record path gives each run its own rec.nxin, so the two can be compared byte
    // for byte.
    const Keys keys = {{"deterministic", "1"}, {"seed", "7"}, {"record", "rec.nxin"}};
    ASSERT_EQ(run_probe(root / "a", script, keys), 0) << slurp(root / "a" / "zelk.log");
    ASSERT_EQ(run_probe(root / "b", script, keys), 0);
    int status = 0;
    for (const char* file : {"testout/trace.jsonl", "rec.nxin"}) {
        qorn_test::run("cmp '" + (root / "a" / file).string() + "' '" + (root / "b" / file).string() + "'",
                       &status);
        EXPECT_EQ(status, 0) << file << " differs";
    }
    const fs::path trace = root / "a" / "testout" / "trace.jsonl";
    const std::string lines = qorn_test::run("wc -l < '" + trace.string() + "'");
    // The status of the pipe is that of wc, not jq. A line that jq rejects therefore shows as a
    // lower count than the file's own line count.
    EXPECT_EQ(qorn_test::run("jq -c . '" + trace.string() + "' | wc -l", &status), lines);
    EXPECT_EQ(status, 0);
    const std::string text = slurp(trace);
    EXPECT_NE(text.find("\"igt\":"), std::string::npos) << text.substr(0, 400); // the probes' state is traced
    EXPECT_EQ(text.find("\"mem\""), std::string::npos);

    // The recording replayed without a script: the same hashes frame for frame.
    const std::string rec = slurp(root / "a" / "rec.nxin");
    // The copy sits beside the run folders and is passed by its full path, because the title runs
    // with its own folder as the current one.
    std::ofstream(root / "a.nxin") << rec;
    // The seed and the deterministic key match the recorded run, so input is the one thing that
    // could differ. replay_exit ends the run with code 0 when the recording is used up.
    ASSERT_EQ(run_probe(root / "r", "",
                        {{"deterministic", "1"},
                         {"seed", "7"},
                         {"replay", (root / "a.nxin").string()},
                         {"replay_exit", "1"}}),
              0);
    const std::vector<std::string> a = hashes_of(trace),
                                   r = hashes_of(root / "r" / "testout" / "trace.jsonl");
    // The floor of 40 keeps a trace cut short from passing the loops almost unchecked, and keeps
    // the unsigned a.size() - 1 below from wrapping. The replay may have one frame fewer, so the
    // last frame of the scripted run is left out of the comparison.
    ASSERT_GE(a.size(), 40u);
    ASSERT_GE(r.size(), a.size() - 1);
    for (size_t f = 0; f + 1 < a.size(); ++f)
        EXPECT_EQ(r[f], a[f]) << "frame " << f;

    // The stick let go one frame earlier: equal up to that frame, different from the next on.
    const size_t at = rec.find("\n30 ");
    ASSERT_NE(at, std::string::npos) << rec;
    std::string changed = rec;
    changed.replace(at, 4, "\n29 ");
    std::ofstream(root / "c.nxin") << changed;
    ASSERT_EQ(run_probe(root / "c", "",
                        {{"deterministic", "1"},
                         {"seed", "7"},
                         {"replay", (root / "c.nxin").string()},
                         {"replay_exit", "1"}}),
              0);
    const std::vector<std::string> c = hashes_of(root / "c" / "testout" / "trace.jsonl");
    ASSERT_GE(c.size(), a.size() - 1);
    for (size_t f = 0; f + 1 < a.size(); ++f) {
        // Frame 29 still matches although its input differs: that input shows in the hash from
        // frame 30 on. The difference must then last to the end of the trace.
        if (f <= 29)
            EXPECT_EQ(c[f], a[f]) << "frame " << f;
        else
            EXPECT_NE(c[f], a[f]) << "frame " << f;
    }
}

TEST(ProbeTitle, ScriptsEndWithTheirCodeAndMessage) {
    const fs::path root = qorn_test::scratch_dir("probe_runner");
    // The offset is looked up in the built module, so the @call row holds no fixed address that a
    // rebuild could move.
    const std::string nm = main_symbol_offset("probe_twice");
    ASSERT_FALSE(nm.empty());
    const std::string twice = "0x" + nm;
    // A script of 100001 hold lines without @pass, long enough to trip the runner's guard; the
    // last row expects exit code 6 for it.
    std::string guard;
    for (int i = 0; i < 100001; ++i)
        guard += "hold A\n";
    struct Row {
        std::string script;
        int code;
        std::string message;
    };
    // Code 0 comes from @pass, 1 from a timeout or a failed assertion. The messages name the
    // script line, counted from 1, and the failures quote its text. The @mash row must time out
    // because nothing in it moves the player towards the far area.
    const std::vector<Row> rows = {
        {"@area " + kNear + "\nstick l 1 0\n@area " + kFar + " timeout=100\n@pass\n", 0, "@pass at s.txt:4"},
        {"stick l 0 1\n@pos 0 0 40 1 timeout=100\n@assert pz >= 39\n@pass\n", 0, "@pass at s.txt:4"},
        {"@pos 50 0 0 timeout=20\n", 1,
         "s.txt:1: timeout after 20 frames waiting for position (50.00, 0.00, 0.00) within 1.00  [@pos 50 0 "
         "0 timeout=20]"},
        {"@warp " + kWorld2 + " " + kArea2 + "\n@assert world == " + kWorld2 + "\n@assert area == " + kArea2 +
             "\n@pass\n",
         0, "@pass at s.txt:4"},
        {"@mash A 20 area " + kFar + " timeout=300\n", 1,
         "s.txt:1: timeout waiting for area " + kFar + "  [@mash A 20 area " + kFar + " timeout=300]"},
        {"@mashuntil A every 5 until prog >= 3 timeout=100\n@assert prog == 3\n@pass\n", 0,
         "@pass at s.txt:3"},
        {"@assert health == 100\n@assert health < 100\n", 1,
         "s.txt:2: assertion failed: have 100, want 100  [@assert health < 100]"},
        {"@igt 0.5 timeout=100\n@assert frame >= 30\n@pass\n", 0, "@pass at s.txt:3"},
        {"@give 3 5\n@grant all 2\n@call " + twice + " 21\n@pass\n", 0, "@pass at s.txt:4"},
        {"@loaded 50 timeout=5000\n@assert frame >= 30\n@pass\n", 0, "@pass at s.txt:3"},
        {"@loaded 50 draws=5 timeout=300\n", 1,
         "s.txt:1: timeout: the load settled but frames stayed under draws=5 (0 draws a frame)  [@loaded 50 "
         "draws=5 timeout=300]"},
        {"@rate 30\n@rate 0\n@pass\n", 0, "@pass at s.txt:3"},
        {"@shot first\n@pass\n", 0, "@pass at s.txt:2"},
        {guard, 6, "runner guard tripped"},
    };
    // The folders are named by row index, counted from 0. The log checks after the loop open
    // folders 3 (@warp), 8 (@call) and 11 (@rate), so a row added before those shifts the numbers
    // they need.
    int i = 0;
    for (const Row& row : rows) {
        const fs::path dir = root / std::to_string(i++);
        // The cut at 80 characters keeps the guard script, 700007 bytes long, out of the failure
        // text.
        EXPECT_EQ(run_probe(dir, row.script, {}), row.code) << row.script.substr(0, 80);
        EXPECT_EQ(result_message(dir), row.message + "\n") << row.script.substr(0, 80);
    }
    // The warp waited for the start-up load to finish, then for its own.
    const std::string log = slurp(root / "3" / "zelk.log");
    EXPECT_NE(log.find("warp gate: waiting for the resource loader ("), std::string::npos) << log;
    EXPECT_NE(log.find("warp issued: world " + kWorld2 + " area " + kArea2), std::string::npos);
    // The called function doubles its argument: 21 gives 42, which is 0x2a in the log.
    EXPECT_NE(slurp(root / "8" / "zelk.log").find("(21) = 0x2a"), std::string::npos);
    EXPECT_NE(slurp(root / "11" / "zelk.log").find("game step: 1/30 s (frame "), std::string::npos);
}

// @peek reads the title's read-only banner: its 24 bytes as Python spells them; 0 and 4097
// bytes, and an address below the guest's first page, give "-".
TEST(ProbeTitle, PeekReadsTheTitlesKnownBytes) {
    const fs::path dir = qorn_test::scratch_dir("probe_peek") / "run";
    const std::string offset = main_symbol_offset("probe_banner");
    // This must stop the test here, since std::stoull throws on an empty string.
    ASSERT_FALSE(offset.empty());
    char address[32];
    // The symbol's offset is hex without a prefix, hence base 16. Adding it to the module's place
    // in guest memory gives the address, written as bare hex like the 100 in the last request.
    std::snprintf(address, sizeof address, "%llx", 0x7100100000ull + std::stoull(offset, nullptr, 16));
    // The request file is written before run_probe makes the folder, so the folder has to be made
    // here; run_probe accepts one that exists.
    fs::create_directories(dir);
    std::ofstream(dir / "req.txt") << address << " 24\n" << address << " 0\n" << address << " 4097\n100 4\n";
    ASSERT_EQ(run_probe(dir, "@peek req.txt ans.txt\n@pass\n", {}), 0) << result_message(dir);
    const std::string want = qorn_test::run("python3 -c \"print(b'probe title: known bytes'.hex())\"");
    // The answers come one a line in the order of the requests. The Python text already ends in a
    // newline, so the three "-" lines follow it directly.
    EXPECT_EQ(slurp(dir / "ans.txt"), want + "-\n-\n-\n");
}
