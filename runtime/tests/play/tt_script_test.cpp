// Regions and GUIDs against Python's uuid, the script language's usage and error texts, and
// the runner in child processes: a table of scripts with their exit code and message, live
// mode from a Python client, and peek/poke against known bytes.
#include "child.h"
#include "core/config.h"
#include "platform/vmem.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"
#include "tt/frame_step.h"
#include "tt/region_table.h"
#include "tt/script_parser.h"
#include "tt/script_runner.h"
#include "tt/tt_harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace zelk;
using namespace zelk::tt;

namespace {

// Binary mode keeps the bytes as written, so callers can compare whole files. A file that cannot
// be opened gives an empty string, which then fails the caller's comparison or search instead of
// stopping here.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The shell sees the code in double quotes and the argument in single quotes. Code passed here
// must therefore use single-quoted Python strings and hold no double quote, dollar sign or
// backtick, and the argument must hold no single quote.
std::string py(const std::string& code, const std::string& arg = "") {
    return qorn_test::run("python3 -c \"" + code + "\" '" + arg + "'");
}

// Runs a script in a child: frames until the run ends; gives the exit code and the message.
std::pair<int, std::string> run_script(const std::string& text,
                                       std::vector<std::pair<std::string, std::string>> keys = {}) {
    fs::path dir = qorn_test::scratch_dir("tt_script");
    std::ofstream(dir / "s.txt") << text;
    int code = play_test::run_in_child(dir, [&] {
        set_setting("test", "script", "s.txt");
        // With the wall-clock limit out of play, a run's end depends on its frames alone, so the
        // frame counts the tests expect do not vary with the machine's load.
        set_setting("test", "wall_timeout_s", "0");
        for (const auto& [k, v] : keys)
            set_setting("test", k.c_str(), v);
        // The script name and limits are read from the settings, so they have to be in place
        // before this call.
        tt_configure();
        // A finished run ends the process from inside the runner, so the loop normally does not
        // complete. Exit code 98 means that 20000 frames went by without an end, and no table row
        // expects it.
        for (int f = 0; f < 20000; ++f)
            tt_frame_step(nullptr);
        _exit(98);
    });
    // The message and the frame count come back as one line with a space between them: message
    // "script finished" after 7 frames reads "script finished 7", plus the line feed that print
    // adds.
    std::string message =
        py("import json,sys; d=json.load(open(sys.argv[1])); print(d['message'], d['frames'])",
           (dir / "testout" / "result.json").string());
    return {code, message};
}

} // namespace

TEST(RegionTable, GuidsMatchPythonUuidAndFileErrors) {
    // Python prints eight random GUIDs, one per line, as the text form and then bytes_le in hex.
    // In bytes_le the first three groups have their bytes reversed and the last eight bytes keep
    // their order.
    std::string lines = py("import uuid\nfor i in range(8):\n u=uuid.uuid4(); print(u, u.bytes_le.hex())");
    // The ninth pair is fixed and in upper case, to show the byte order and that case is accepted:
    // 00112233 becomes 33221100, 4455 becomes 5544, 6677 becomes 7766, and the rest stays in
    // order.
    lines += "00112233-4455-6677-8899-AABBCCDDEEFF 33221100554477668899aabbccddeeff\n";
    std::istringstream in(lines);
    int n = 0;
    for (std::string text, hex; in >> text >> hex; ++n) {
        std::optional<Guid> g = parse_guid(text);
        ASSERT_TRUE(g) << text;
        EXPECT_EQ(hex16(g->data()), hex);
        // Formatting gives lower case whatever case was parsed, so the expected text is lowered
        // first. Without this the upper-case ninth GUID would not compare equal.
        std::string low = text;
        for (char& c : low)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(format_guid(*g), low);
    }
    // Eight from Python and the fixed one. If Python failed to run, the loop would pass on the
    // fixed pair alone, and this count is what shows it.
    EXPECT_EQ(n, 9);
    // In order: nothing at all, one digit short, an underscore where a hyphen belongs, a digit
    // that is not hex, and the form in braces, which is refused too.
    for (const char* bad : {"", "00112233-4455-6677-8899-aabbccddeef", "00112233-4455-6677-8899_aabbccddeeff",
                            "0011223g-4455-6677-8899-aabbccddeeff", "{00112233-4455-6677-8899-aabbccddeeff}"})
        EXPECT_FALSE(parse_guid(bad)) << bad;

    const std::string g = "00112233-4455-6677-8899-aabbccddeeff";
    struct Row {
        std::string text, error;
    };
    const Row rows[] = {
        {"a\t" + g + "\tb\tc\n", "line 1: expected name<TAB>world-guid<TAB>area-guid"},
        {"# c\n\nlonely\n", "line 3: expected name<TAB>world-guid<TAB>area-guid"},
        {" \t" + g + "\n", "line 1: expected name<TAB>world-guid<TAB>area-guid"}, // trimmed: one field
        {"x \t" + g + "\n\t" + g + "\n", "line 2: expected name<TAB>world-guid<TAB>area-guid"},
        {"x\tnope\n", "line 1: bad world GUID 'nope'"},
        {"x\t" + g + "\tnope\n", "line 1: bad area GUID 'nope'"},
    };
    for (const Row& row : rows) {
        RegionTable t = {{"keep", {}, {}, false}};
        std::string error;
        EXPECT_FALSE(parse_region_table(t, row.text, &error)) << row.text;
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(t.size(), 1u); // a failed parse keeps the table
    }
    RegionTable t;
    std::string error;
    // One text covers a byte order mark, a CRLF line end, two names that differ only in case, and
    // an area field of blanks.
    ASSERT_TRUE(parse_region_table(
        t, "\xEF\xBB\xBFHub\t" + g + "\r\nHUB\t" + g + "\t" + g + "\nOpen\t" + g + "\t  \n", &error))
        << error;
    // Hub and HUB are both kept: a duplicate name is neither an error nor a replacement.
    ASSERT_EQ(t.size(), 3u);
    // The lookup ignores case and gives the first match, so "hub" finds the first line's entry and
    // not the later HUB, which has an area. An exact first name also shows that the byte order
    // mark was dropped.
    EXPECT_EQ(find_region(t, "hub"), &t[0]);
    EXPECT_FALSE(t[0].has_area);
    // The third line's area field is only spaces, which trimming removes. It counts as a world
    // without an area, not as a bad GUID.
    EXPECT_FALSE(t[2].has_area);
    EXPECT_FALSE(load_region_table(t, "/nonexistent/regions.tsv", &error));
    EXPECT_EQ(error, "cannot open /nonexistent/regions.tsv");
}

TEST(ScriptParser, StepsAndErrorTextsAsOneTable) {
    RegionTable regions;
    std::string e;
    // Hub gets a world GUID but no area, which the "@area Hub" row below relies on.
    ASSERT_TRUE(parse_region_table(regions, "Hub\t00112233-4455-6677-8899-aabbccddeeff\n", &e));
    struct Row {
        const char* line;
        const char* error; // null: parses
    };
    // Every row is parsed as a text of its own named "s", hence the "s:1:" in front of each error.
    // 9223372036854775808 is 2^63, one more than a signed 64-bit number holds. The row with two
    // timeouts also fixes the order of the checks: it reports the repeated timeout, although Hub
    // has no area either.
    const Row rows[] = {
        {"wait", "s:1: wrong number of arguments, expected: wait <n>"},
        {"wait -1", "s:1: bad number '-1'"},
        {"wait 9223372036854775808", "s:1: bad number '9223372036854775808'"},
        {"press A+", "s:1: empty button name in 'A+'"},
        {"press A+Q", "s:1: unknown button 'Q'"},
        {"press A for", "s:1: wrong number of arguments, expected: press <keys> [for <n>]"},
        {"stick up 0 0", "s:1: stick side must be left, right, l or r, got 'up'"},
        {"stick l 1.5 0", "s:1: stick x 1.5 out of range -1.0..1.0"},
        {"stick r 0 -2", "s:1: stick y -2 out of range -1.0..1.0"},
        {"mouse 1 nan", "s:1: bad number 'nan'"},
        {"@area Hub timeout=5 timeout=6", "s:1: timeout given twice"},
        {"@area Hub", "s:1: region 'Hub' has no area"},
        {"@world Nowhere", "s:1: 'Nowhere' is not a GUID or a known region name"},
        {"@assert area < Hub", "s:1: @assert area allows only == and !="},
        {"@assert mood == 1", "s:1: unknown assert field 'mood'"},
        {"@assert igt =< 1", "s:1: unknown operator '=<'"},
        {"@mashuntil A every 4 until frame >= 9", "s:1: @mashuntil interval must be at least 5 frames"},
        {"@pos 1 2 3 -1", "s:1: @pos radius must be >= 0, got '-1'"},
        {"@goto 1 2 0", "s:1: @goto radius must be > 0"},
        {"@sleep -3", "s:1: @sleep ms must be >= 0, got '-3'"},
        {"@rate 20000", "s:1: @rate hz must be 0 (real clock) or 1..10000, got '20000'"},
        {"@rate 0.5", nullptr},
        {"@loaded 10 20",
         "s:1: wrong number of arguments, expected: @loaded [<quiet_ms>] [draws=<n>] [timeout=<ms>]"},
        {"@log", "s:1: @log needs text"},
        {"@pass now", "s:1: wrong number of arguments, expected: @pass"},
        {"@end now", "s:1: wrong number of arguments, expected: @end"},
        {"@watch maybe", "s:1: @watch: expected on or off, got 'maybe'"},
        {"@watch on fast", "s:1: @watch on: expected vely, posy or both, got 'fast'"},
        {"@give sword 1", "s:1: @give: unknown item 'sword'"},
        {"30 A", "s:1: wrong number of arguments, expected: <n>"},
        {"30:A B", "s:1: wrong number of arguments, expected: <n>:<keys>[/<h>]"},
        {"jump", "s:1: unknown keyword 'jump'"},
        {"key", "s:1: wrong number of arguments, expected: key <name> [for <n>]"},
        {"@log # not a comment", nullptr},
        {"wait 3 # a comment", nullptr},
        {"@hash", nullptr},
    };
    for (const Row& row : rows) {
        std::vector<ScriptStep> steps;
        std::string error;
        bool ok = parse_script(row.line, "s", &regions, steps, error);
        if (row.error) {
            EXPECT_FALSE(ok) << row.line;
            EXPECT_EQ(error, row.error) << row.line;
            EXPECT_TRUE(steps.empty());
        } else {
            EXPECT_TRUE(ok) << row.line << ": " << error;
        }
    }
    std::vector<ScriptStep> s;
    std::string error;
    // Eight written lines give ten steps, because "30:A/2" and "30:X" each become a wait and a
    // press. No region table is passed, as no step here names a region.
    ASSERT_TRUE(parse_script(
        "\xEF\xBB\xBFpress A+B for 10\npress a+b\n30:A/2\n30:X\nwait 0x10\nkey Left Shift for 3\n"
        "@log #tag text\n\n  release ALL\n",
        "s", nullptr, s, error))
        << error;
    ASSERT_EQ(s.size(), 10u);
    // A is bit 0 and B is bit 1, so the two together are 3. The lower-case "a+b" of the next step
    // gives the same mask.
    EXPECT_EQ(s[0].buttons, 3u);
    EXPECT_EQ(s[0].count, 10);
    EXPECT_EQ(s[1].buttons, 3u);
    // A press without "for" carries -1 as its count, and the runner then holds it for 4 frames, as
    // the pad test below shows.
    EXPECT_EQ(s[1].count, -1);
    EXPECT_EQ(s[2].kind, StepKind::wait);
    // "30:A/2" is split here: step 2 waits 30 frames and step 3 presses A for 2.
    EXPECT_EQ(s[2].count, 30);
    EXPECT_EQ(s[3].kind, StepKind::press);
    EXPECT_EQ(s[3].count, 2);
    // "30:X" has no "/<h>" part. Unlike a plain press, its hold is filled in as 4 by the parser.
    EXPECT_EQ(s[5].count, 4);
    EXPECT_EQ(s[6].count, 16);
    // A key name may contain spaces: it runs up to the "for", and the number after that is the
    // count.
    EXPECT_EQ(s[7].text, "Left Shift");
    EXPECT_EQ(s[7].count, 3);
    EXPECT_EQ(s[7].line, 6);
    EXPECT_EQ(s[8].text, "#tag text");
    // The first line is valid and the second is not. The ten steps from the parse before are still
    // in the vector, so the size check below shows that "wait 1" was not added.
    ASSERT_FALSE(parse_script("wait 1\nwait x\n", "named.txt", nullptr, s, error));
    EXPECT_EQ(error, "named.txt:2: bad number 'x'");
    EXPECT_EQ(s.size(), 10u); // nothing of a failed text is delivered
}

TEST(ScriptRunner, ScriptsEndWithTheirCodeAndMessage) {
    // Holding a button takes no frame, so these 100001 steps all fall into the first frame and
    // trip the runner's guard against a script that makes no progress.
    std::string guard;
    for (int i = 0; i < 100001; ++i)
        guard += "hold A\n";
    const std::string guid = "00112233-4455-6677-8899-aabbccddeeff";
    struct Row {
        std::string script;
        int code;
        std::string message;
    };
    // The number at the end of each message is the count of frames, including the one in which the
    // run ended. "wait 2" and a press of 4 frames use frames 0 to 5, and the run finishes in frame
    // 6, the seventh. A parse error ends with 0, before any frame. Script failures exit with 1,
    // parse errors with 2 and the guard with 6.
    const std::vector<Row> rows = {
        {"wait 2\npress A\n", 0, "script finished 7"},
        {"@timeout 5\n@frame 10\n", 1,
         "s.txt:2: timeout after 5 frames waiting for the frame  [@frame 10] 6"},
        {"@timeout 20\n@frame 10\n@pass\n", 0, "@pass at s.txt:3 11"},
        {"@timeout 3\n@area " + guid + "\n", 1,
         "s.txt:2: timeout after 3 frames waiting for area " + guid + "  [@area " + guid + "] 4"},
        {"@give 1 2\n", 1, "s.txt:1: @give: the player state is not readable yet  [@give 1 2] 1"},
        {"wait 3\n@assert frame == 3\n@assert frame > 3\n", 1,
         "s.txt:3: assertion failed: have 3, want 3  [@assert frame > 3] 4"},
        {"@assert igt > 1\n", 1,
         "s.txt:1: assertion failed: the value is not readable (no game state)  [@assert igt > 1] 1"},
        {"@timeout 12\n@mashuntil A every 5 until igt >= 1\n", 1,
         "s.txt:2: timeout after 12 frames waiting for the @mashuntil condition (the value is not readable "
         "(no game "
         "state))  [@mashuntil A every 5 until igt >= 1] 13"},
        {"@timeout 4\n@warp " + guid + " " + guid + "\n", 1,
         "s.txt:2: cannot warp: no state manager seen (the game is not in a level, or the hooks are not "
         "built in)  [@warp " +
             guid + " " + guid + "] 5"},
        {"@shot first\n@pass\n", 0,
         "@pass at s.txt:2 4"}, // a shot at frame 0 still holds the pass back 3 frames
        {"@fail\n", 1, "s.txt:1: @fail  [@fail] 1"},
        {"keydown Left Shift\n", 1, "s.txt:1: unknown input 'Left Shift'  [keydown Left Shift] 1"},
        {guard, 6, "runner guard tripped 1"},
        {"wait x\n", 2, "s.txt:1: bad number 'x' 0"},
    };
    for (const Row& row : rows) {
        auto [code, message] = run_script(row.script);
        // The guard row's script is several hundred thousand characters long, so a failure prints
        // only the first 60.
        EXPECT_EQ(code, row.code) << row.script.substr(0, 60);
        EXPECT_EQ(message, row.message + "\n") << row.script.substr(0, 60);
    }
    // No load marked in this process: @loaded times out (in wall-clock ms, so the frame count varies).
    auto [code, message] = run_script("@loaded 10 timeout=1\n");
    EXPECT_EQ(code, 1);
    // rfind from position 0 can match only at the start, so this compares the prefix and leaves
    // the frame count after it open.
    EXPECT_EQ(
        message.rfind(
            "s.txt:1: timeout: no load began (is [display] unpaced_loading off?)  [@loaded 10 timeout=1] ",
            0),
        0u)
        << message;
}

// A script's scene marks reach the hitch log's scene timing (and the profiler's label).
TEST(ScriptRunner, SceneMarksBeginAndEndAScene) {
    fs::path dir = qorn_test::scratch_dir("tt_scene");
    std::ofstream(dir / "s.txt") << "@log SCENE start town\nwait 3\n@log SCENE end town\n@pass\n";
    int code = play_test::run_in_child(dir, [&] {
        // The runner ends the process from within a frame step, so this object's destructor does
        // not run. Capturing synchronously gets the lines into the file before that.
        qorn_test::LogCapture log((dir / "log.txt"), zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC);
        set_setting("test", "script", "s.txt");
        set_setting("test", "wall_timeout_s", "0");
        tt_configure();
        for (int f = 0; f < 100; ++f)
            tt_frame_step(nullptr);
        _exit(98);
    });
    EXPECT_EQ(code, 0);
    const std::string log = slurp(dir / "log.txt");
    EXPECT_NE(log.find("script: SCENE start town\n"), std::string::npos) << log;
    EXPECT_NE(log.find("hitch: scene 'town' begins at frame "), std::string::npos) << log;
    // The end mark must have found the scene that the start mark opened, or the hitch log would
    // have made this complaint.
    EXPECT_EQ(log.find("scene 'town' ends without a begin"), std::string::npos) << log;
}

// The pad the script gives: press for 4 frames, a timed stick, mash every 5 frames.
TEST(ScriptRunner, ScriptedPadFollowsTheSteps) {
    fs::path dir = qorn_test::scratch_dir("tt_pad");
    std::ofstream(dir / "s.txt")
        << "press A\nstick l 0.5 -1 for 2\n@timeout 12\n@mashuntil B every 5 until igt >= 1\n";
    fs::path out = dir / "pads.txt";
    int code = play_test::run_in_child(dir, [&] {
        set_setting("test", "script", "s.txt");
        set_setting("test", "wall_timeout_s", "0");
        set_setting("test", "record", out.string());
        tt_configure();
        for (int f = 0; f < 100; ++f)
            tt_frame_step(nullptr);
        _exit(98);
    });
    // The game time cannot be read in this process, so "igt >= 1" is never met and the run ends
    // through the 12-frame timeout.
    EXPECT_EQ(code, 1);
    // Frames 0-3 A; 4-5 the stick; then B on 4 of every 5 frames from the step's start (frame 6).
    EXPECT_EQ(slurp(out),
              "# nxin 1\n0 0x1 0 0 0 0 0 0\n4 0x0 16384 -32767 0 0 0 0\n6 0x2 0 0 0 0 0 0\n"
              "10 0x0 0 0 0 0 0 0\n11 0x2 0 0 0 0 0 0\n15 0x0 0 0 0 0 0 0\n16 0x2 0 0 0 0 0 0\nend 19\n");
}

TEST(ScriptRunner, PeekAndPokeAgainstKnownBytes) {
    fs::path dir = qorn_test::scratch_dir("tt_peek");
    int code = play_test::run_in_child(dir, [&] {
        // A fixed address lets the peek and poke files spell it out as text. Mapping it in a child
        // keeps it out of the test process, and exit codes 90 to 93 tell which stage failed.
        constexpr uint64_t base = 0x5b0000000000ull;
        // Three pages of 4 KiB are reserved but only two committed, so an access running past
        // offset 0x1fff meets memory that cannot be read or written.
        if (!platform::vmem_reserve(base, 0x3000) ||
            !platform::vmem_commit(base, 0x2000, platform::PageProt::read_write))
            _exit(90);
        auto* bytes = reinterpret_cast<uint8_t*>(base);
        for (int i = 0; i < 16; ++i)
            bytes[i] = uint8_t(0xa0 + i);
        // A pointer stored at offset 0x100 leads back to offset 4, for the peek line that follows
        // it.
        uint64_t pointer = base + 4;
        std::memcpy(bytes + 0x100, &pointer, 8);
        // "+2" moves the address by 2, while a bare "0x100" reads the pointer stored at that
        // offset and goes where it leads, here to the byte a4. The last four lines cannot be read:
        // length 0, length 4097, a null pointer at 0x200, and four bytes of which two lie in the
        // uncommitted page.
        std::ofstream(dir / "peek.txt")
            << "0x5b0000000000 4\n5b0000000000 2 +2\n5b0000000000 3 0x100\n"
            << "5b0000000000 0\n5b0000000000 4097\n5b0000000000 1 0x200\n5b0000001ffe 4\n";
        // The line without a colon is passed over and does not fail the file. The second writes
        // offsets 1 to 3. The third would write offsets 0x1ffe to 0x2000, the last of them in the
        // uncommitted page.
        std::ofstream(dir / "poke.txt") << "no colon\n5b0000000000 +1: 1 2 ff\n5b0000001ffe: 11 22 33\n";
        std::string error;
        if (!peek_file((dir / "peek.txt").string(), (dir / "peek.out").string(), error)) _exit(91);
        if (!poke_file((dir / "poke.txt").string(), error)) _exit(92);
        // Byte 4 still holds a4, so the write stopped after its three bytes.
        bool poked = bytes[1] == 0x01 && bytes[2] == 0x02 && bytes[3] == 0xff && bytes[4] == 0xa4;
        bool untouched =
            bytes[0x1ffe] == 0 && bytes[0x1fff] == 0; // reached the unmapped page: nothing written
        _exit(poked && untouched ? 0 : 93);
    });
    EXPECT_EQ(code, 0);
    // Each request gives one output line, with "-" for one that could not be read, so the results
    // stay lined up with the requests.
    EXPECT_EQ(slurp(dir / "peek.out"), "a0a1a2a3\na2a3\na4a5a6\n-\n-\n-\n-\n");
}

// Live mode from a Python client: a partial line waits for its line feed, the status file is
// JSON after every rename, a bad line gives "parse error: ", @pass ends with 0.
TEST(ScriptRunner, LiveModeFromAPythonClient) {
    fs::path dir = qorn_test::scratch_dir("tt_live");
    fs::path live = dir / "live.txt";
    std::ofstream(dir / "s.txt") << "wait 1\n";
    std::ofstream(live) << "";
    int code = play_test::run_in_child(
        dir,
        [&] {
            set_setting("test", "script", "s.txt");
            // The full path is used because the client, outside the child, opens the same file and
            // its ".status" neighbour.
            set_setting("test", "live", live.string());
            set_setting("test", "wall_timeout_s", "0");
            tt_configure();
            for (int f = 0; f < 1000; ++f)
                tt_frame_step(nullptr);
            _exit(98);
        },
        [&] {
            // The client removes the status file before appending, so the next note it reads was
            // written after the removal and is not an old one. It polls up to 3000 times, 10 ms
            // apart, about 30 seconds. The quoted EOF keeps the shell from expanding anything in
            // the Python text.
            std::string client = qorn_test::run("python3 - '" + live.string() +
                                                "' <<'EOF'\n"
                                                "import json, os, sys, time\n"
                                                "live = sys.argv[1]; status = live + '.status'\n"
                                                "def wait_note(want):\n"
                                                "    for _ in range(3000):\n"
                                                "        try:\n"
                                                "            d = json.loads(open(status).read())\n"
                                                "            if d['note'].startswith(want): return d\n"
                                                "        except FileNotFoundError: pass\n"
                                                "        time.sleep(0.01)\n"
                                                "    raise SystemExit('no status ' + want)\n"
                                                "wait_note('idle'); os.remove(status)\n"
                                                "open(live, 'a').write('jump\\n')\n"
                                                "d = wait_note('parse error: '); print(d['note'])\n"
                                                "os.remove(status)\n"
                                                "open(live, 'a').write('wait 2\\n@pa')\n"
                                                "d = wait_note('idle'); print(d['lines'])\n"
                                                "open(live, 'a').write('ss\\n')\n"
                                                "EOF\n");
            EXPECT_EQ(client, "parse error: " + live.string() + ":1: unknown keyword 'jump'\n2\n");
        });
    EXPECT_EQ(code, 0);
    EXPECT_NE(slurp(dir / "testout" / "result.json").find("\"message\":\"@pass at s.txt:1\""),
              std::string::npos);
}

// A live runner waiting for lines lets the harness lock go: the wall-clock limit's end_run
// from its own thread ends the run instead of waiting forever.
TEST(ScriptRunner, WallTimeoutEndsAnIdleLiveRunner) {
    fs::path dir = qorn_test::scratch_dir("tt_live_wall");
    std::ofstream(dir / "s.txt") << "wait 1\n";
    // The live file stays empty, so after "wait 1" the runner has nothing left to do and no @pass
    // to end it.
    std::ofstream(dir / "live.txt") << "";
    int code = play_test::run_in_child(dir, [&] {
        set_setting("test", "script", "s.txt");
        set_setting("test", "live", (dir / "live.txt").string());
        set_setting("test", "wall_timeout_s", "1");
        tt_configure();
        // The idle runner never ends by itself: frames go on until the wall clock ends the run
        // (ten frames could take the whole second on a loaded machine), or the test's timeout.
        for (;;)
            tt_frame_step(nullptr);
    });
    // 124 is the exit code of a run ended by the wall-clock limit, the same one the timeout
    // command uses. It differs from the 1 that a step's own timeout gives.
    EXPECT_EQ(code, 124);
    EXPECT_NE(slurp(dir / "testout" / "result.json").find("\"verdict\":\"timeout\""), std::string::npos);
}
