// The frame step in child processes: a tiny "game" loop reads the pad through the input layer
// and folds it into hashed memory, so the frame hashes follow the input. Two deterministic runs
// with the same input give byte-identical traces and recordings (cmp, each line through jq);
// replaying the recording gives the same hashes; one changed pad entry changes them from the
// frame it reaches the game on.
#include "child.h"
#include "core/config.h"
#include "hid/input_source.h"
#include "platform/vmem.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"
#include "tt/frame_step.h"
#include "tt/held_inputs.h"
#include "tt/input_recording.h"
#include "tt/tt_harness.h"
#include "tt/tt_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace zelk;

namespace {

constexpr uint64_t kArena = 0x5a0000000000ull; // two pages the "game" writes, hashed by the runs
std::atomic<uint64_t> g_live_frame{0};

// The player's pad: button bit 0 from frame 5 to 12, the left stick from frame 9.
class ScriptedPlayer : public hid::InputSource {
  public:
    void poll(hid::InputState& out) override {
        uint64_t f = g_live_frame.load();
        out.pads[0].connected = 1;
        out.pads[0].buttons = (f >= 5 && f < 12) ? 1 : 0;
        out.pads[0].left_x = f >= 9 ? 1200 : 0;
    }
};
class IdlePlayer : public hid::InputSource {
  public:
    void poll(hid::InputState& out) override { out.pads[0].connected = 1; }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void map_arena() {
    ASSERT_TRUE(platform::vmem_reserve(kArena, 0x2000));
    ASSERT_TRUE(platform::vmem_commit(kArena, 0x2000, platform::PageProt::read_write));
}

// A run of `frames` frames: each frame steps the harness, then the game reads the pad and
// folds it into its memory. Ends the process through end_run (exit code 0).
void game_run(const std::vector<std::pair<std::string, std::string>>& keys, bool live_player, int frames) {
    for (const auto& [k, v] : keys)
        set_setting("test", k.c_str(), v);
    set_setting("test", "hash_regions", "0x5a0000000000+0x2000");
    map_arena();
    if (live_player)
        hid::set_input_source(std::make_shared<ScriptedPlayer>());
    else
        hid::set_input_source(std::make_shared<IdlePlayer>());
    tt::tt_configure();
    auto* state = reinterpret_cast<volatile uint64_t*>(kArena);
    for (int f = 0; f < frames; ++f) {
        g_live_frame = uint64_t(f);
        tt::tt_frame_step(nullptr);
        hid::InputState in;
        hid::read_input(in);
        state[0] = state[0] * 31 + in.pads[0].buttons;
        state[1] = state[1] * 31 + uint64_t(uint32_t(in.pads[0].left_x));
    }
    tt::end_run(0, "pass", "done");
}

std::vector<std::string> hashes_of(const fs::path& trace) {
    std::vector<std::string> out;
    std::istringstream in(slurp(trace));
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find("\"h\":\"");
        if (at != std::string::npos) out.push_back(line.substr(at + 5, 16));
    }
    return out;
}

} // namespace

TEST(FrameStep, DeterministicRunsGiveIdenticalTracesAndReplayGivesTheSameHashes) {
    fs::path dir = qorn_test::scratch_dir("tt_det");
    auto run = [&](const std::string& name, std::vector<std::pair<std::string, std::string>> keys,
                   bool live) {
        keys.push_back({"deterministic", "1"});
        keys.push_back({"seed", "1234"});
        keys.push_back({"trace", (dir / (name + ".jsonl")).string()});
        keys.push_back({"out", (dir / (name + "_out")).string()});
        return play_test::run_in_child(dir, [&] { game_run(keys, live, 40); });
    };
    ASSERT_EQ(run("a", {{"record", (dir / "a.nxin").string()}}, true), 0);
    ASSERT_EQ(run("b", {{"record", (dir / "b.nxin").string()}}, true), 0);
    int status = 0;
    qorn_test::run("cmp '" + (dir / "a.jsonl").string() + "' '" + (dir / "b.jsonl").string() + "'", &status);
    EXPECT_EQ(status, 0) << "traces differ";
    qorn_test::run("cmp '" + (dir / "a.nxin").string() + "' '" + (dir / "b.nxin").string() + "'", &status);
    EXPECT_EQ(status, 0) << "recordings differ";
    std::string jq = qorn_test::run("jq -c . '" + (dir / "a.jsonl").string() + "' | wc -l", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(jq, "41\n"); // the header and 40 frames, each a JSON value
    std::string header = slurp(dir / "a.jsonl").substr(0, slurp(dir / "a.jsonl").find('\n'));
    EXPECT_EQ(header, "{\"trace\":1,\"source\":\"zelk\",\"seed\":1234,\"deterministic\":true}");
    EXPECT_EQ(slurp(dir / "a.jsonl").find("\"mem\""), std::string::npos); // host figures stay out
    EXPECT_EQ(slurp(dir / "a.nxin"), "# nxin 1\n0 0x0 0 0 0 0 0 0\n5 0x1 0 0 0 0 0 0\n9 0x1 1200 0 0 0 0 0\n"
                                     "12 0x0 1200 0 0 0 0 0\nend 40\n");

    // The idle player under the replay: the same hashes, frame for frame.
    ASSERT_EQ(run("r", {{"replay", (dir / "a.nxin").string()}}, false), 0);
    std::vector<std::string> a = hashes_of(dir / "a.jsonl"), r = hashes_of(dir / "r.jsonl");
    ASSERT_EQ(a.size(), 40u);
    EXPECT_EQ(a, r);

    // One changed entry (the press starts at frame 6): hashes equal up to the frame the game
    // first reads it, different from the next frame on.
    std::string changed = slurp(dir / "a.nxin");
    changed.replace(changed.find("5 0x1"), 5, "6 0x1");
    std::ofstream(dir / "c.nxin") << changed;
    ASSERT_EQ(run("c", {{"replay", (dir / "c.nxin").string()}}, false), 0);
    std::vector<std::string> c = hashes_of(dir / "c.jsonl");
    ASSERT_EQ(c.size(), 40u);
    for (size_t f = 0; f < 40; ++f) {
        if (f <= 5)
            EXPECT_EQ(c[f], a[f]) << f;
        else
            EXPECT_NE(c[f], a[f]) << f;
    }
}

TEST(FrameStep, BudgetAndReplayEndFinishTheRun) {
    fs::path dir = qorn_test::scratch_dir("tt_end");
    std::ofstream(dir / "short.nxin") << "# nxin 1\n0 0x0 0 0 0 0 0 0\nend 3\n";
    struct Row {
        std::vector<std::pair<std::string, std::string>> keys;
        int code;
        const char* message;
        uint64_t frames;
    };
    const Row rows[] = {
        {{{"max_frames", "5"}, {"enabled", "1"}}, 1, "frame budget (max_frames) exhausted", 5},
        {{{"replay", (dir / "short.nxin").string()}, {"replay_exit", "1"}}, 0, "the input trace ended", 4},
        {{{"enabled", "1"}}, 0, "done", 40},
    };
    for (const Row& row : rows) {
        fs::path out = qorn_test::scratch_dir("tt_end_row");
        auto keys = row.keys;
        keys.push_back({"out", out.string()});
        int code = play_test::run_in_child(dir, [&] { game_run(keys, false, 40); });
        EXPECT_EQ(code, row.code) << row.message;
        // The frame records carry the virtual clock, which stands at its start in a run that is
        // not deterministic.
        std::string fields =
            qorn_test::run("python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                           "print(d['message']); print(d['frames']); "
                           "print(json.loads(open(sys.argv[2]).read().splitlines()[1])['t'])\" '" +
                           (out / "result.json").string() + "' '" + (out / "trace.jsonl").string() + "'");
        EXPECT_EQ(fields, std::string(row.message) + "\n" + std::to_string(row.frames) + "\n1920000000\n");
    }
}

TEST(FrameStep, HashCoversReadablePagesAndMarksMissingModules) {
    fs::path dir = qorn_test::scratch_dir("tt_hash");
    int code = play_test::run_in_child(dir, [] {
        map_arena();
        tt::TtHarness& h = tt::tt_harness();
        auto* bytes = reinterpret_cast<volatile uint8_t*>(kArena);
        tt::parse_hash_regions("0x5a0000000000+0x2000");
        uint64_t before = tt::hash_memory_regions(1);
        bytes[0x1800] = 7;
        uint64_t after = tt::hash_memory_regions(1);
        platform::vmem_protect(kArena + 0x1000, 0x1000, platform::PageProt::none);
        uint64_t hidden = tt::hash_memory_regions(1);
        bytes[0x10] = 9;
        uint64_t changed = tt::hash_memory_regions(1);
        // A region past the mapping hashes nothing of it; an absent module takes the fixed step.
        h.hash_regions = {{0, 0, "no_such_module"}};
        uint64_t missing = tt::hash_memory_regions(1);
        uint64_t expect = (1 ^ 0xdeadull) * 0x100000001b3ull;
        expect ^= expect >> 29;
        uint8_t buf[16];
        bool low = tt::read_guest_bytes(0x8000, buf, 1);
        bool unmapped = tt::read_guest_bytes(kArena + 0x1ff8, buf, 16); // reaches the no-access page
        _exit((before != after) | (hidden != after) << 1 | (changed != hidden) << 2 |
              (missing == expect) << 3 | (!low) << 4 | (!unmapped) << 5);
    });
    EXPECT_EQ(code, 63);
}

// Merge keeps the player's stick when both override axes are 0; replace centres it; mouse
// deltas out of the i32 range are clamped.
TEST(TtSource, MergeAndReplaceOverride) {
    struct Row {
        bool active, merge;
        uint64_t pad_buttons;
        int16_t lx, ly;
        float mdx;
        uint64_t want_buttons;
        int32_t want_lx, want_ly, want_mdx;
    };
    const Row rows[] = {
        {true, true, 0x2, 0, 0, 0, 0x3, 500, -400, 0},
        {true, true, 0x0, 0, 10, 1.9f, 0x1, 0, 10, 1},
        {true, false, 0x2, 0, 0, -2.7f, 0x2, 0, 0, -2},
        {true, false, 0x0, 0, 0, 1e20f, 0x0, 0, 0, INT32_MAX},
        {false, true, 0x2, 9, 9, 5.f, 0x1, 500, -400, 0},
    };
    for (const Row& row : rows) {
        hid::InputState s;
        s.pads[0].buttons = 1;
        s.pads[0].left_x = 500, s.pads[0].left_y = -400;
        tt::PadFrame p;
        p.buttons = row.pad_buttons, p.lx = row.lx, p.ly = row.ly, p.mouse_dx = row.mdx;
        tt::apply_pad_override(s, p, row.active, row.merge);
        EXPECT_EQ(s.pads[0].buttons, row.want_buttons);
        EXPECT_EQ(s.pads[0].left_x, row.want_lx);
        EXPECT_EQ(s.pads[0].left_y, row.want_ly);
        EXPECT_EQ(s.mouse.delta_x, row.want_mdx);
    }
}
