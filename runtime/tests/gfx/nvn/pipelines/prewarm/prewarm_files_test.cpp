// The key file and its companion lists against an independent Python reader, bad headers,
// a recorder killed mid-write, the writers' rename rule, the status file and summary lines,
// the prewarm's boot queue, take and program hook over hand-made records (no device: builds
// fail, so jobs are judged by their states), and the setting tables.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/build_info.h"
#include "core/byte_order.h"
#include "core/config.h"
#include "gfx/nvn/pipelines/pipeline_prebuild.h"
#include "gfx/nvn/pipelines/prewarm/key_files.h"
#include "gfx/nvn/pipelines/prewarm/list_files.h"
#include "gfx/nvn/pipelines/prewarm/prewarm.h"
#include "gfx/nvn/pipelines/prewarm/prewarm_state.h"
#include "gfx/nvn/pipelines/prewarm/recorded_build.h"
#include "gfx/nvn/pipelines/prewarm/resolve_rec.h"
#include "gfx/nvn/pipelines/prewarm/rewarm_list.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/vulkan/memory_limits.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/run_command.h"

using namespace zelk::nvn;
using qorn_test::LogCapture;
namespace fs = std::filesystem;

namespace {

// Builds the same record for the same index every time, so a test can rebuild what it expects. The
// vertex code is unique and gives the index back by subtraction. Every third record has no
// fragment shader and the rest share seven: index 8 gets 0xB000000000000001 (8 % 3 = 2, 8 % 7 =
// 1), index 9 gets 0. The state bytes repeat after 256 records, so the vertex code is what keeps
// records distinct.
Rec make_rec(uint32_t i) {
    Rec r;
    r.vs = 0xA000000000000000ull + i;
    r.fs = i % 3 ? 0xB000000000000000ull + i % 7 : 0;
    r.gs = 0;
    for (uint32_t b = 0; b < kKeyStateBytes; ++b)
        r.state[b] = uint8_t(i * 31 + b);
    return r;
}

// A file that is missing or cannot be opened comes back as an empty vector.
std::vector<uint8_t> bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Replaces the whole file. The stream is a temporary, so it is flushed and closed before the
// function returns and the next reader sees all the bytes.
void write_bytes(const fs::path& p, const std::vector<uint8_t>& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
// The single quotes let JSON with double quotes pass through the shell untouched; the argument
// itself must therefore hold no single quote.
std::string python(const std::string& kind, const std::string& arg) {
    return qorn_test::run("python3 " LIST_READER " " + kind + " '" + arg + "'");
}

// Gives each case an empty folder and points the key file and pipeline cache settings into it. The
// process id in the name keeps test processes that run side by side apart.
class PrewarmFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("zelk_prewarm_" + std::to_string(zelk::platform::process_id()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        keys = (dir / "pipeline_keys.bin").string();
        zelk::set_setting("nvn", "pipeline_keys", keys);
        zelk::set_setting("nvn", "pipeline_cache", (dir / "pipeline_cache.bin").string());
    }
    void TearDown() override {
        // The prewarm is stopped before the folder goes, because its stop still writes lists
        // there. This also runs in cases that never started it or have already stopped it.
        stop_prewarm();
        fs::remove_all(dir);
    }
    fs::path dir;
    std::string keys;
};

TEST_F(PrewarmFiles, PythonReadsWhatEveryWriterWrote) {
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_TRUE(append_key_record(keys, make_rec(i)));
    ASSERT_TRUE(append_key_record(keys, make_rec(2))); // a duplicate loads once
    const std::string out = python("keys", keys);
    KeyTables t;
    t.path = keys;
    read_key_file(t);
    ASSERT_EQ(t.records.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        const Rec r = make_rec(i);
        EXPECT_NE(out.find("\"vs\": " + std::to_string(r.vs) + ", \"fs\": " + std::to_string(r.fs)),
                  std::string::npos)
            << out;
        // The closing brace is part of the search, so a longer number that merely begins with the
        // digest does not match.
        EXPECT_NE(out.find("\"digest\": " + std::to_string(graphics_key_hash(r)) + "}"), std::string::npos)
            << i;
    }
    EXPECT_NE(out.find("\"tail\": 0"), std::string::npos);

    // mark_seen stamps each digest with the session held in the table, so all five must read back
    // as 7. It also raises seen_dirty, which only a successful write clears.
    t.session = 7;
    for (uint32_t i = 0; i < 5; ++i)
        mark_seen(t, graphics_key_hash(make_rec(i)));
    EXPECT_TRUE(t.seen_dirty);
    ASSERT_TRUE(write_seen_keys(t));
    EXPECT_FALSE(t.seen_dirty);
    const std::string seen = python("seen", t.seen_path());
    EXPECT_NE(seen.find("\"session\": 7"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"" + std::to_string(graphics_key_hash(make_rec(4))) + "\": 7"), std::string::npos)
        << seen;

    RewarmList rw;
    rw.identity = "10005:0000:76616c2d257300000000000000000000";
    // The largest 64-bit value checks that digests are treated as unsigned all the way: it must
    // read back as 18446744073709551615.
    rw.digests = {1, 2, 0xFFFFFFFFFFFFFFFFull};
    ASSERT_TRUE(write_rewarm_list(keys + ".rewarm", rw));
    EXPECT_EQ(python("rewarm", keys + ".rewarm"),
              "{\"identity\": \"10005:0000:76616c2d257300000000000000000000\", \"digests\": [1, 2, "
              "18446744073709551615]}\n");

    // The built list records the size of the pipeline cache file, and write_built_list is given no
    // path to it. The file is therefore put where the setting points before the list is written.
    write_bytes(dir / "pipeline_cache.bin", std::vector<uint8_t>(1234, 7));
    const std::string long_id(300, 'x'); // cut to 255
    ASSERT_TRUE(write_built_list(keys + ".built", long_id, {5, 9}));
    EXPECT_EQ(python("built", keys + ".built"), "{\"identity\": \"" + std::string(255, 'x') +
                                                    "\", \"cache_size\": 1234, \"digests\": [5, 9]}\n");
    // The reader compares against the stored text, so the identity cut to 255 characters is the
    // one that matches here.
    EXPECT_EQ(read_built_list(keys + ".built", std::string(255, 'x')).digests.size(), 2u);
    EXPECT_FALSE(fs::exists(keys + ".built.tmp"));
}

TEST_F(PrewarmFiles, RuntimeHashMatchesPython) {
    zelk::set_build_string("Tervalis test (abc)");
    zelk::set_setting("nvn", "robust_ubo", "2");
    // These are the settings that go into the hash, and the Python side gets them in this order.
    // Only the first is set in this case; the others must be unset in this process, since they are
    // passed as null and not as empty text.
    const char* names[15] = {"nvn.robust_ubo",         "nvn.shading_rate",     "nvn.init_outputs",
                             "nvn.float_atomic_add",   "nvn.relax_exact",      "nvn.no_unroll",
                             "nvn.shader_replace_dir", "nvn.alpha_test",       "nvn.push_uniforms",
                             "nvn.gfx_ssbo_readonly",  "nvn.int_fetch_retype", "nvn.edited_shaders",
                             "nvn.edited_shaders_dir", "nvn.shader_cache",     "gfx.lower_float64"};
    std::string settings = "[";
    for (int i = 0; i < 15; ++i)
        settings += std::string(i ? "," : "") + "[\"" + names[i] + "\"," + (i == 0 ? "\"2\"" : "null") + "]";
    settings += "]";
    const std::string arg = "{\"build\":\"Tervalis test (abc)\",\"exe\":\"" +
                            zelk::platform::executable_path() + "\",\"settings\":" + settings + "}";
    EXPECT_EQ(python("hash", arg), std::to_string(runtime_hash()) + "\n");
}

struct BadHeader {
    const char* name;
    std::vector<uint8_t> bytes;
};

TEST_F(PrewarmFiles, BadHeadersAreSetAsideWithTheirMessagesAndNothingIsLost) {
    // Makes a 16-byte header (8 of magic, 4 of layout, 4 of zero) and one 304-byte record of
    // filler, so the file has a valid length and only the layout number is off.
    auto header = [](uint32_t layout) {
        std::vector<uint8_t> h{'N', 'X', 'P', 'K', 'E', 'Y', 'S', '1'};
        put_u32(h, layout);
        put_u32(h, 0);
        h.resize(16 + 304, 0x5A);
        return h;
    };
    // The accepted layout is 280, so 279 and 281 test both sides of it. The 10-byte file is
    // shorter than the header itself.
    const BadHeader cases[] = {{"layout 279", header(279)},
                               {"layout 281", header(281)},
                               {"10 bytes", std::vector<uint8_t>(10, 1)},
                               {"other magic", std::vector<uint8_t>(400, 'Q')}};
    for (const BadHeader& c : cases) {
        // Clears what the previous case set aside, so the comparison with .bad below sees this
        // case's file.
        fs::remove(keys + ".bad");
        write_bytes(keys, c.bytes);
        LogCapture log;
        KeyTables t;
        t.path = keys;
        read_key_file(t);
        EXPECT_TRUE(t.records.empty()) << c.name;
        EXPECT_TRUE(log.has(
            keys +
            " is not a key file of this build (the record layout changed): ignored, a new one is started"))
            << c.name;
        EXPECT_FALSE(fs::exists(keys)) << c.name;
        EXPECT_EQ(bytes_of(keys + ".bad"), c.bytes) << c.name; // kept, not deleted
        // The append has to start a new file with its own header, since the read has just moved
        // the old one away.
        ASSERT_TRUE(append_key_record(keys, make_rec(1)));
        const auto fresh = bytes_of(keys);
        ASSERT_EQ(fresh.size(), 16u + 304u) << c.name;
        // The layout is little-endian: 0x18 + 0x01 x 256 = 280. memcmp with a length is needed
        // because the header contains zero bytes.
        EXPECT_EQ(std::memcmp(fresh.data(), "NXPKEYS1\x18\x01\0\0\0\0\0\0", 16), 0) << c.name;
        fs::remove(keys);
    }
    // A seen list of version 2 is ignored; the next write replaces it with version 1.
    std::vector<uint8_t> seen{'N', 'X', 'P', 'K', 'S', 'E', 'E', 'N'};
    put_u32(seen, 2);
    put_u32(seen, 40);
    put_u64(seen, 77);
    put_u64(seen, 39);
    write_bytes(keys + ".seen", seen);
    KeyTables t;
    t.path = keys;
    read_seen_keys(t);
    // With no usable list the count starts at session 1. From a good list the reader takes the
    // stored session plus one, as the Prewarm cases show with 1000 and 1001.
    EXPECT_EQ(t.session, 1u);
    EXPECT_TRUE(t.seen.empty());
    ASSERT_TRUE(write_seen_keys(t));
    // The version follows the 8 bytes of magic.
    EXPECT_EQ(zelk::load_le32(bytes_of(keys + ".seen").data() + 8), 1u);
    // Lists of another GPU or build.
    RewarmList rw;
    rw.identity = "10de:2684:00";
    rw.digests = {3};
    ASSERT_TRUE(write_rewarm_list(keys + ".rewarm", rw));
    LogCapture log;
    RewarmList now;
    now.identity = "10005:0000:11";
    read_rewarm_list(keys + ".rewarm", now);
    EXPECT_TRUE(now.digests.empty());
    EXPECT_TRUE(log.has("cache rewarm: the GPU or driver build changed since the last list (10de:2684:00, "
                        "now 10005:0000:11): it starts over"));
    ASSERT_TRUE(write_built_list(keys + ".built", "old identity", {3}));
    // A list that does not apply comes back empty with void_reason set, so a caller can tell it
    // from a list that is simply empty.
    BuiltList b = read_built_list(keys + ".built", "new identity");
    EXPECT_TRUE(b.digests.empty());
    EXPECT_EQ(b.void_reason.value_or(""), "the GPU, the driver build, the shader cache, the runtime build or "
                                          "its pipeline settings, or [nvn] spirv_salt changed");
    write_bytes(dir / "pipeline_cache.bin", std::vector<uint8_t>(100, 1));
    // The identity matches this time, so the size alone decides: the list was written beside a
    // cache of 100 bytes, and one byte less is enough to void it.
    ASSERT_TRUE(write_built_list(keys + ".built", "same", {3}));
    write_bytes(dir / "pipeline_cache.bin", std::vector<uint8_t>(99, 1));
    EXPECT_EQ(read_built_list(keys + ".built", "same").void_reason.value_or(""),
              "the pipeline cache file was replaced (it is smaller than after the last build)");
}

TEST_F(PrewarmFiles, AnInterruptedAppendIsCutSoLaterRecordsStayAligned) {
    ASSERT_TRUE(append_key_record(keys, make_rec(1)));
    auto b = bytes_of(keys);
    // The file is now 16 + 304 + 100 = 420 bytes. Appending at its end would put the next record
    // 100 bytes off the 304-byte grid, and the reader would split it in the wrong places. The
    // append has to cut back to 320 first, which gives the 624 bytes checked below.
    b.insert(b.end(), 100, 0xEE); // a record cut short by a crash
    write_bytes(keys, b);
    ASSERT_TRUE(append_key_record(keys, make_rec(2)));
    EXPECT_EQ(fs::file_size(keys), 16u + 2 * 304u);
    KeyTables t;
    t.path = keys;
    read_key_file(t);
    ASSERT_EQ(t.records.size(), 2u);
    EXPECT_TRUE(t.records[1] == make_rec(2));
}

// A full disk (/dev/full as the key file's place) leaves neither a stub nor a cut record: a
// 0-byte key file was read as a changed record layout at the next start. Said once. A seen list
// linked to a device is refused by name, not read to 8 GB.
TEST_F(PrewarmFiles, AFullDiskKeepsTheKeyFileAndADeviceIsNotRead) {
    // The logger's own repeat limit is off, so the count of one below comes from the append code
    // and not from dropped repeats.
    qorn_test::LogCapture log(zelk::LOG_INFO,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    const fs::path full = dir / "full.bin";
    // /dev/full can be opened, but each write to it fails as on a full disk.
    fs::create_symlink("/dev/full", full);
    EXPECT_FALSE(append_key_record(full.string(), make_rec(1)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(full))) << "a new file that could not be written goes";
    ASSERT_TRUE(append_key_record(keys, make_rec(1)));
    const auto before = bytes_of(keys);
    EXPECT_TRUE(log.has("cannot add to the key file " + full.string())) << log.text();
    EXPECT_EQ(log.count("cannot add to the key file"), 1u);
    EXPECT_EQ(bytes_of(keys), before);

    KeyTables t;
    t.path = keys;
    fs::create_symlink("/dev/zero", t.seen_path());
    read_seen_keys(t);
    EXPECT_TRUE(t.seen.empty());
    EXPECT_TRUE(log.has(t.seen_path() + " is a device: not read")) << log.text();
}

// Run only as the child of the next case: appends records in a loop, one line after each.
TEST_F(PrewarmFiles, DISABLED_RecordLoopChild) {
    // The path comes through the environment because the child's own fixture folder is named after
    // the child's process id, while the records must go into the parent's file.
    const char* path = std::getenv("ZELK_TEST_RECORD_LOOP");
    ASSERT_NE(path, nullptr);
    // popen does not give the parent a process id, so the child prints its own.
    std::printf("pid %d\n", zelk::platform::process_id());
    std::fflush(stdout);
    for (uint32_t i = 0;; ++i) {
        if (append_key_record(path, make_rec(i))) std::printf("appended %u\n", i);
        // Standard output is a pipe here and would be buffered in blocks; without the flush the
        // parent would count appends long after they happened.
        std::fflush(stdout);
    }
}

TEST_F(PrewarmFiles, KilledWhileRecordingEveryWholeRecordOfEveryRunLoads) {
    const std::string exe = zelk::platform::executable_path();
    // All four runs append to the same key file, so each later run starts on whatever the last
    // kill left at its end.
    for (int appends : {1, 7, 40, 300}) {
        FILE* child =
            popen(("ZELK_TEST_RECORD_LOOP=" + keys + " " + exe +
                   " --gtest_also_run_disabled_tests --gtest_filter=PrewarmFiles.DISABLED_RecordLoopChild")
                      .c_str(),
                  "r");
        ASSERT_NE(child, nullptr);
        char line[256];
        int pid = 0, seen = 0;
        // Only lines that begin with "appended" count, which skips the test framework's own
        // output. A child that ends early gives a null from fgets and ends the loop.
        while (seen < appends && std::fgets(line, sizeof line, child)) {
            if (std::sscanf(line, "pid %d", &pid) == 1) continue;
            if (std::strncmp(line, "appended", 8) == 0) ++seen;
        }
        // Must hold before the kill: a pid of 0 would send the signal to the test's own process
        // group.
        ASSERT_GT(pid, 0);
        // SIGKILL cannot be caught, so the child gets no chance to finish a write or clean up.
        kill(pid, SIGKILL);
        // Reads on until the pipe closes, which happens once the child is gone, so nothing is
        // still writing when the key file is loaded.
        while (std::fgets(line, sizeof line, child)) {
        }
        pclose(child);
        // The killed child never reached its TearDown, so its folder is removed here.
        fs::remove_all(fs::temp_directory_path() / ("zelk_prewarm_" + std::to_string(pid)));
        KeyTables t;
        t.path = keys;
        read_key_file(t);
        // Each run starts its records at 0 again: the distinct ones are those of the longest run,
        // and every record is whole (its state block matches its index).
        ASSERT_GE(t.records.size(), size_t(appends));
        for (const Rec& r : t.records)
            EXPECT_TRUE(r == make_rec(uint32_t(r.vs - 0xA000000000000000ull)));
    }
    // The last run alone added at least 300 records. The file also holds the repeats from earlier
    // runs, which the reader drops, so this is only a lower bound.
    EXPECT_GE(fs::file_size(keys), 16u + 304u * 300u);
}

TEST_F(PrewarmFiles, WritersSucceedOnlyAfterTheRenameAndNeverDeleteTheTarget) {
    KeyTables t;
    t.path = keys;
    mark_seen(t, 42);
    // A folder in the target's place: the rename cannot replace it.
    for (const std::string& target :
         {keys + ".seen", keys + ".rewarm", keys + ".built", (dir / "status.txt").string()}) {
        // The inner folder makes the target a directory that is not empty, and its survival below
        // proves that no writer cleared the way by deleting.
        fs::create_directories(target + "/inside");
    }
    EXPECT_FALSE(write_seen_keys(t));
    // A failed write keeps the dirty mark, so the changes still count as unsaved and a later write
    // can try again.
    EXPECT_TRUE(t.seen_dirty);
    RewarmList rw;
    rw.identity = "x";
    rw.dirty = true;
    EXPECT_FALSE(write_rewarm_list(keys + ".rewarm", rw));
    EXPECT_TRUE(rw.dirty);
    EXPECT_FALSE(write_built_list(keys + ".built", "x", {1}));
    EXPECT_FALSE(zelk::nvn::build_status_file((dir / "status.txt").string(), {}));
    for (const std::string& target :
         {keys + ".seen", keys + ".rewarm", keys + ".built", (dir / "status.txt").string()})
        EXPECT_TRUE(fs::exists(target + "/inside")) << target;
    EXPECT_FALSE(zelk::nvn::build_status_file("", {})); // no path: nothing written
}

TEST(BuildStatus, FileTextAndSummaryLines) {
    zelk::nvn::BuildStatus s;
    s.state = "done";
    s.done = 3;
    s.total = 4;
    s.keys = 9;
    s.built = 2;
    s.failed = 1;
    s.threads = 13;
    // 1.25 is exact in binary, so printing one decimal hits a tie and rounds to the even digit,
    // 1.2.
    s.seconds = 1.25;
    s.median_ms = 3.456;
    // The carriage return and the line feed each become a space, hence the two spaces in the
    // expected text. The same is done to the message, so a value can never start a new line in the
    // file.
    s.gpu = "llvmpipe\r\n(LLVM)";
    s.identity = "id";
    s.message = "two\nlines";
    EXPECT_EQ(zelk::nvn::format_build_status(s), "state: done\ndone: 3\ntotal: 4\nkeys: 9\nbuilt: 2\nfailed: "
                                                 "1\nthreads: 13\nseconds: 1.2\nmedian_ms: 3.46\n"
                                                 "gpu: llvmpipe  (LLVM)\nidentity: id\nmessage: two lines\n");
    EXPECT_EQ(zelk::nvn::build_summary_line(s),
              "build-pipelines: done built=2 failed=1 total=4 seconds=1.2 median_ms=3.46 threads=13");
    // Each state has its own form of the line: "ready" gives just the key count and "error" just
    // the message, whatever the other fields still hold.
    s.state = "ready";
    EXPECT_EQ(zelk::nvn::build_summary_line(s), "build-pipelines: ready keys=9");
    s.state = "error";
    s.message = "boom";
    EXPECT_EQ(zelk::nvn::build_summary_line(s), "build-pipelines: error boom");
}

TEST(PrewarmTables, BudgetRewarmThreadsAndBuildThreads) {
    LogCapture log;
    // 0 stands for no limit, and the word matches in any case. Empty text takes the automatic
    // value, leading digits are enough for "250 keys", and text without a number warns and falls
    // back to the automatic value.
    EXPECT_EQ(prewarm_budget_for("ALL", 400), 0u);
    EXPECT_EQ(prewarm_budget_for("auto", 400), 400u);
    EXPECT_EQ(prewarm_budget_for("", 800), 800u);
    EXPECT_EQ(prewarm_budget_for("250 keys", 400), 250u);
    EXPECT_EQ(prewarm_budget_for("lots", 400), 400u);
    EXPECT_TRUE(log.has("[nvn] prewarm_budget = lots is not auto, all or a number: auto is used"));
    EXPECT_EQ(prewarm_budget_for("-5", 0), 0u);
    // The second column caps an explicit number: 40 becomes 16. The automatic choice gives 4 of 16
    // and 8 of 36, but never less than the 1 shown for 3. Empty text quietly gives 1, while "0"
    // and "x" give 1 with a warning.
    struct {
        const char* text;
        int hw, want;
        bool warns;
    } threads[] = {{"40", 16, 16, false}, {"0", 16, 1, true}, {"auto", 16, 4, false}, {"auto", 36, 8, false},
                   {"auto", 3, 1, false}, {"", 16, 1, false}, {"3", 16, 3, false},    {"x", 16, 1, true}};
    for (const auto& c : threads) {
        // A new capture for each row, so a warning from one row is not taken for the next one's.
        LogCapture l;
        EXPECT_EQ(rewarm_threads_for(c.text, c.hw), c.want) << c.text;
        EXPECT_EQ(l.has(std::string("[nvn] cache_rewarm_threads = ") + c.text +
                        " is not auto or a number from 1: 1 is used"),
                  c.warns)
            << c.text;
    }
    EXPECT_EQ(build_thread_count(3, 16, 100), 3);
    // 0 asks for the automatic count, which gives 14 for 16 and 1 for 3. The third argument bounds
    // it: with 2 there, 2 threads are enough.
    EXPECT_EQ(build_thread_count(0, 16, 100), 14);
    EXPECT_EQ(build_thread_count(0, 16, 2), 2);
    EXPECT_EQ(build_thread_count(0, 3, 100), 1);
    // "auto" depends on whether any key was left out, and empty text with one left out is on as
    // well. The off words win over keys left out, and "yes" is on even with none.
    for (auto [text, left, on] : {std::tuple{"auto", 0, false},
                                  {"auto", 5, true},
                                  {"off", 5, false},
                                  {"No", 5, false},
                                  {"yes", 0, true},
                                  {"", 1, true}}) {
        zelk::set_setting("nvn", "cache_rewarm", text);
        EXPECT_EQ(cache_rewarm_enabled(size_t(left)), on) << text << " " << left;
    }
}

// --- The prewarm over hand-made records --------------------------------------------------------

std::vector<std::unique_ptr<ShaderInfo>> g_shaders;
const ShaderInfo* no_shader(uint64_t) {
    return nullptr;
}

// Returns the same object for the same code, so two keys made from one record hold equal pointers.
// The unique_ptr keeps each address fixed while the vector grows. There is no lock, so it is
// called from the test's main thread only.
const ShaderInfo* shader_named(uint64_t code) {
    // Sixteen hexadecimal digits and the terminator.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", (unsigned long long)code);
    for (auto& s : g_shaders)
        if (s->key == text) return s.get();
    g_shaders.push_back(std::make_unique<ShaderInfo>());
    g_shaders.back()->key = text;
    return g_shaders.back().get();
}

// Turns a record back into the key a draw would bring, with code 0 becoming a null fragment
// shader.
GraphicsKey key_of(const Rec& r) {
    GraphicsKey k;
    k.vs = shader_named(r.vs);
    k.fs = r.fs ? shader_named(r.fs) : nullptr;
    key_state_from_record(r, k);
    return k;
}

// Starts each case with 1000 records and a seen list that ranks them: the higher the index, the
// more recent the use. Record 999 is always first in the boot queue.
class Prewarm : public PrewarmFiles {
  protected:
    void SetUp() override {
        // Has to come first: it empties the folder and sets the path that the records below are
        // written to.
        PrewarmFiles::SetUp();
        set_shader_by_code(no_shader); // no device: every build fails, the states tell the story
        // With no workers the queued jobs stay where they are, so the counts are exact. Cases that
        // need a build set their own number before start_prewarm.
        zelk::set_setting("nvn", "prewarm_threads", "0");
        zelk::set_setting("nvn", "cache_rewarm", "off");
        zelk::set_setting("nvn", "prewarm_budget", "auto");
        // Record i was last drawn in session i + 1; the seen list was written by session 1000.
        for (uint32_t i = 0; i < 1000; ++i)
            ASSERT_TRUE(append_key_record(keys, make_rec(i)));
        KeyTables t;
        t.path = keys;
        t.session = 1000;
        for (uint32_t i = 0; i < 1000; ++i)
            t.seen[graphics_key_hash(make_rec(i))] = i + 1;
        ASSERT_TRUE(write_seen_keys(t));
    }
    void TearDown() override {
        // The base class stops the prewarm, whose workers call the shader look-up, so the look-up
        // is cleared only afterwards.
        PrewarmFiles::TearDown();
        set_shader_by_code(nullptr);
    }
};

TEST_F(Prewarm, BudgetQueuesTheMostRecentAndADrawTakesOverAWaitingJob) {
    {
        // Limits pinned: scaled, 8 GiB of RAM: the automatic budget is 400.
        LogCapture log;
        start_prewarm();
        PrewarmCounts c = prewarm_counts();
        EXPECT_EQ(c.loaded, 1000u);
        EXPECT_EQ(c.session, 1001u);
        // The 400 are records 600 to 999. Only record 999 carries session 1000, which is the "1
        // used last session" in the message.
        EXPECT_EQ(c.boot_count, 400u);
        EXPECT_EQ(c.left_out, 600u);
        EXPECT_TRUE(log.has("prewarm: 1000 recorded pipelines from " + keys +
                            ", 0 worker threads; the 400 most recently used queued from boot ([nvn] "
                            "prewarm_budget), 600 wait until the game sets their programs (session 1001: 1 "
                            "used last session, 0 with no use on record)"))
            << log.text();
    }
    // Record 999 is in the boot queue (most recent); a draw of it takes the waiting job over.
    VkPipeline p = VK_NULL_HANDLE;
    GraphicsKey recent = key_of(make_rec(999));
    // Taking over a job that has not begun returns false with no pipeline: the draw builds its
    // own, and the job leaves the table.
    EXPECT_FALSE(prewarm_take(recent, p, {}, nullptr, nullptr));
    EXPECT_EQ(prewarm_counts().taken_over, 1u);
    EXPECT_FALSE(prewarm_take(recent, p, {}, nullptr, nullptr)); // gone from the table
    EXPECT_EQ(prewarm_counts().taken_over, 1u);
    // The same record drawn with an alpha test (word 40) is never served from a record.
    GraphicsKey alpha = key_of(make_rec(998));
    alpha.alpha_func = 3;
    EXPECT_FALSE(prewarm_take(alpha, p, {}, nullptr, nullptr));
    EXPECT_EQ(prewarm_counts().taken_over, 1u);
    // A new key is recorded and appended; a tessellated one is not.
    GraphicsKey fresh = key_of(make_rec(5000));
    record_key(fresh);
    GraphicsKey tess = key_of(make_rec(5001));
    tess.tes = fresh.vs;
    record_key(tess);
    EXPECT_EQ(prewarm_counts().recorded, 1u);
    // 1000 records from the set-up and the new one, already in the file before the stop.
    EXPECT_EQ(fs::file_size(keys), 16u + 1001u * 304u);
    LogCapture log;
    stop_prewarm();
    EXPECT_TRUE(log.has("prewarm: 1 recorded, 1000 loaded, 400 queued, 0 built ahead (0 failed), 0 taken (0 "
                        "waited 0.0 ms), 0 linked from parts while building, 1 taken over by a draw"))
        << log.text();
    // The stop wrote this session's uses: the taken-over key and the new one.
    KeyTables t;
    t.path = keys;
    read_seen_keys(t);
    // The stop stored session 1001, and reading the list moves on to the next.
    EXPECT_EQ(t.session, 1002u);
    EXPECT_EQ(t.seen[graphics_key_hash(make_rec(5000))], 1001u);
    EXPECT_EQ(t.seen[graphics_key_hash(make_rec(999))], 1001u);
}

TEST_F(Prewarm, ABudgetAboveTheRecordsQueuesAllAndAProgramMovesItsKeysAhead) {
    zelk::set_setting("nvn", "prewarm_budget", "2000");
    zelk::set_setting("nvn", "prewarm_promote_sessions", "0");
    LogCapture log;
    start_prewarm();
    EXPECT_TRUE(log.has(
        "all queued from boot, most recently used first ([nvn] prewarm_budget not reached; session 1001"));
    stop_prewarm();
    // A setting changed between stop and start applies to the new run. Now only records 990 to 999
    // are queued from boot.
    zelk::set_setting("nvn", "prewarm_budget", "10");
    start_prewarm();
    // The fragment shader 0xB000000000000001 is used by records 1, 8, 15, ... (i % 7 == 1, i % 3 != 0).
    const ShaderInfo* slots[5] = {nullptr, shader_named(0xB000000000000001ull), nullptr, nullptr, nullptr};
    size_t expected = 0;
    // Counts all matching records, 96 of them: 143 indexes have i % 7 == 1, and 47 of those are
    // multiples of 3. Record 995 is one of the 96 and already in the boot queue, so a program also
    // counts jobs that are queued.
    for (uint32_t i = 0; i < 1000; ++i)
        expected += (i % 3 && i % 7 == 1) ? 1 : 0;
    EXPECT_EQ(prewarm_on_program(slots), expected);
    EXPECT_EQ(prewarm_on_program(slots), 0u); // judged once
    // A program with slot 3 filled as well moves nothing, in line with record_key, which does not
    // record tessellated keys.
    const ShaderInfo* tess[5] = {nullptr, slots[1], nullptr, slots[1], nullptr};
    EXPECT_EQ(prewarm_on_program(tess), 0u);
    EXPECT_EQ(prewarm_counts().moved_ahead, expected + 0);
}

// A worker held inside the shader look-up keeps its job in the building state: a draw given
// a defer flag skips itself, a draw without one waits until the build ends.
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
bool g_inside = false, g_open = false;
// Reports that a worker has arrived, then holds it until the test opens the gate. The wait
// releases the mutex, which is what lets the test set g_open. The flags are not reset, so another
// case using this gate would have to clear them first.
const ShaderInfo* gated_lookup(uint64_t) {
    std::unique_lock<std::mutex> lock(g_gate_mutex);
    g_inside = true;
    g_gate_cv.notify_all();
    g_gate_cv.wait(lock, [] { return g_open; });
    return nullptr; // the build fails: the job ends without a pipeline
}

TEST_F(Prewarm, ADrawSkipsOrWaitsWhileItsKeyIsBuilding) {
    // One worker and a budget of one leave a single job, record 999, so the worker at the gate
    // must be holding that key.
    zelk::set_setting("nvn", "prewarm_threads", "1");
    zelk::set_setting("nvn", "prewarm_budget", "1");
    set_shader_by_code(gated_lookup);
    start_prewarm();
    {
        std::unique_lock<std::mutex> lock(g_gate_mutex);
        // From here on the job is certainly in the building state; without this wait the draw
        // could find it still queued and take it over.
        g_gate_cv.wait(lock, [] { return g_inside; });
    }
    GraphicsKey building = key_of(make_rec(999)); // the one boot-queued key
    VkPipeline p = VK_NULL_HANDLE;
    bool defer = false;
    // With a place for the flag the call returns at once and is counted as skipped.
    EXPECT_FALSE(prewarm_take(building, p, {}, nullptr, &defer));
    EXPECT_TRUE(defer);
    EXPECT_EQ(prewarm_counts().skipped, 1u);
    // This call blocks until the build ends, and the build waits for the gate that this thread
    // opens, so the draw needs a thread of its own.
    std::thread draw([&] {
        VkPipeline q = VK_NULL_HANDLE;
        EXPECT_FALSE(prewarm_take(building, q, {}, nullptr, nullptr)); // done, but no pipeline
    });
    // Opened only once the draw waits on the build.
    for (bool waiting = false; !waiting; std::this_thread::yield()) {
        PrewarmUnit& u = prewarm_unit();
        // draws_waiting is read under the unit's mutex. If the gate opened earlier, the build
        // could end before the draw arrived, and the waited count below would stay 0.
        std::lock_guard<std::mutex> g(u.mutex);
        waiting = u.draws_waiting == 1;
    }
    {
        std::lock_guard<std::mutex> lock(g_gate_mutex);
        // Set under the mutex, so the worker cannot check the flag and then miss the wake-up.
        g_open = true;
    }
    g_gate_cv.notify_all();
    draw.join();
    EXPECT_EQ(prewarm_counts().waited, 1u);
    EXPECT_EQ(prewarm_counts().failed, 1u);
}

// Records that fail to build (here every one: no shader resolves) leave the key file at the stop,
// so the next start does not fail them again; garbage records used to stay for ever.
TEST_F(Prewarm, RecordsThatFailToBuildAreDroppedFromTheKeyFile) {
    zelk::set_setting("nvn", "prewarm_threads", "2");
    // The 300 most recent records, 700 to 999, are tried and fail; 0 to 699 are never tried and so
    // are not judged.
    zelk::set_setting("nvn", "prewarm_budget", "300");
    start_prewarm();
    prewarm_wait_idle();
    EXPECT_EQ(prewarm_counts().failed, 300u);
    GraphicsKey fresh = key_of(make_rec(7000)); // recorded in this run, never built: kept
    record_key(fresh);
    LogCapture log;
    stop_prewarm();
    EXPECT_TRUE(log.has(keys + ": 300 records that failed to build are dropped, 701 kept")) << log.text();
    // 1000 + 1 new - 300 failed = 701 records left in the file.
    EXPECT_EQ(fs::file_size(keys), 16u + 701u * 304u);
    KeyTables t;
    t.path = keys;
    read_key_file(t);
    ASSERT_EQ(t.records.size(), 701u);
    EXPECT_TRUE(t.digests.count(graphics_key_hash(make_rec(7000))));
    EXPECT_FALSE(t.digests.count(graphics_key_hash(make_rec(999))))
        << "the most recent was queued and failed";
    EXPECT_TRUE(t.digests.count(graphics_key_hash(make_rec(0)))) << "left out of the boot queue: kept";
}

// The memory limits pinned before any case reads them: scaled, 8 GiB of RAM.
const bool g_limits_pinned = [] {
    zelk::set_setting("memory", "scale_limits", "1");
    zelk::set_setting("memory", "test_ram_gb", "8");
    // Comes after both settings, so that limits worked out before are dropped and the next reader
    // gets the pinned values. It all runs while this constant is initialised, before any case
    // starts; the automatic budget of 400 depends on it.
    zelk::gfx::reset_limits_for_test();
    return true;
}();

} // namespace
