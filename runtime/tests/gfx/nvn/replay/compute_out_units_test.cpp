// The compute-output tables on the CPU (no device): the output memo's log walk and its per-slot
// memo over draws, against rows of the held-output list.
#include "gfx/nvn/memory/gpu_ranges.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/replay/compute_guard.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/texture.h"
#include "platform/process.h"
#include "support/child_case.h"

#include <gtest/gtest.h>

namespace {

using namespace zelk;
using namespace zelk::nvn;

constexpr uint64_t kBase = 0x330000000000ull;

void hold(uint64_t a, uint64_t n) {
    nvn::BufRef ref;
    ref.covers = true;
    register_compute_out(a, n, VK_NULL_HANDLE, 0, ref);
}

TEST(OutputMemo, StillCleanWalksTheLogOfOutputsSinceTheEntry) {
    drop_all_pool_ranges();
    hold(kBase, 100);
    const uint64_t g = gpu_ranges_generation();
    EXPECT_TRUE(memo_still_clean(kBase + 0x10000, 16, g)) << "nothing became live since";
    hold(kBase + 0x20000, 4096);
    EXPECT_TRUE(memo_still_clean(kBase + 0x10000, 16, g)) << "a later output elsewhere";
    EXPECT_FALSE(memo_still_clean(kBase + 0x20FFF, 1, g)) << "a later output on the range's page";
    EXPECT_TRUE(memo_still_clean(kBase + 0x1F000, 4096, g)) << "ends exactly at the output's page";
    // 257 outputs since: the log no longer reaches back to the entry.
    for (uint64_t i = 0; i < 257; ++i)
        hold(kBase + 0x100000 + 0x2000 * i, 64);
    EXPECT_FALSE(memo_still_clean(kBase + 0x10000, 16, g));
    EXPECT_TRUE(memo_still_clean(kBase + 0x10000, 16, gpu_ranges_generation()));
    drop_all_pool_ranges();
}

// No held output, no memo, a vertex program bound and no frame: the memo's checks run, the
// copy-backs have nothing to record into.
ReplayState& fresh_draw_state() {
    drop_all_pool_ranges();
    reset_output_memo();
    ReplayState& rs = replay_state();
    rs.frame = nullptr;
    static int program = 0;
    rs.stages[0] = &program;
    return rs;
}

// Draws without a frame: the memo's checks run, the copy-backs have nothing to record into.
TEST(OutputMemo, SlotsFoundCleanAreNotTestedAgainUntilTheirRangeOrNewOutputChanges) {
    ReplayState& rs = fresh_draw_state();
    auto bind = [&](uint32_t slot, uint64_t a, uint64_t n) {
        if (slot < 16)
            rs.vertex[slot] = {a, n};
        else
            rs.uniform[0][slot - 16] = {a, n};
        if (!rs.slot_listed[slot]) {
            rs.slot_listed[slot] = true;
            rs.changed_slots.push_back(uint16_t(slot));
        }
    };
    hold(kBase + 0x80000, 256); // some output, elsewhere
    bind(0, kBase, 0x1000);
    bind(16, kBase + 0x40010, 64); // an unaligned uniform
    guard_draw_bindings(replay_state());
    GuardStats s = guard_stats();
    EXPECT_EQ(s.full_checks, 1u);
    EXPECT_EQ(s.overlap_tests, 2u);

    bind(0, kBase, 0x1000); // rebound to the same range
    guard_draw_bindings(replay_state());
    s = guard_stats();
    EXPECT_EQ(s.short_checks, 1u);
    EXPECT_EQ(s.overlap_tests, 2u) << "the memo holds: no overlap test";
    EXPECT_EQ(s.memo_hits, 1u);

    // New output on the uniform's page: the next draw checks fully and holds that slot.
    hold(kBase + 0x40000, 8);
    guard_draw_bindings(replay_state());
    s = guard_stats();
    EXPECT_EQ(s.full_checks, 2u);
    EXPECT_EQ(s.overlap_tests, 3u) << "only the uniform's memo is out of date";
    // A held slot is checked again at the next draw though nothing was rebound.
    guard_draw_bindings(replay_state());
    EXPECT_EQ(guard_stats().overlap_tests, 4u);

    // A size-0 binding counts as 65536 bytes.
    bind(1, kBase + 0x70000, 0);
    guard_draw_bindings(replay_state());
    const uint64_t tests = guard_stats().overlap_tests;
    hold(kBase + 0x7F000, 8);
    guard_draw_bindings(replay_state());
    EXPECT_GT(guard_stats().overlap_tests, tests) << "output at +60 KiB reaches the size-0 binding";
    rs = ReplayState{};
    drop_all_pool_ranges();
    reset_output_memo();
}

// A transform-feedback slot over held output is held like any other; a held slot keeps every
// draw on the full check while [nvn] out_memo_held is off, and allows the short one while on.
TEST(OutputMemo, HeldSlotsAndTheOutMemoHeldSwitch) {
    struct Case {
        const char* held;
        uint64_t full_checks; // after three draws with nothing rebound
    };
    for (const Case& t : {Case{"true", 1}, Case{"false", 3}}) {
        const qorn_test::ChildExit e = qorn_test::run_child_case(t.held, [&] {
            zelk::platform::set_env("ZELK_NVN_OUT_MEMO_HELD", t.held);
            ReplayState& rs = fresh_draw_state();
            hold(kBase + 0x90000, 64);
            rs.xfb[0] = {kBase + 0x90020, 16};
            int failures = 0;
            for (int draw = 0; draw < 3; ++draw)
                guard_draw_bindings(replay_state());
            const GuardStats s = guard_stats();
            failures += s.full_checks != t.full_checks;
            failures += s.overlap_tests != 3; // the feedback slot, at every draw: it stays held
            if (failures)
                std::fprintf(stderr, "full %llu, tests %llu\n", (unsigned long long)s.full_checks,
                             (unsigned long long)s.overlap_tests);
            std::fflush(nullptr);
            _exit(failures);
        });
        EXPECT_EQ(e.code, 0) << "out_memo_held " << t.held;
    }
}

} // namespace
