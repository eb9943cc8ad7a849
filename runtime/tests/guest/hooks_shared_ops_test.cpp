// The small shared operations beside the code they serve: the watchdog's progress counter,
// the lock-screen flag, the save-path rewrite slot, the harness's held inputs, and the
// Options-page row sweep.
#include "diag/progress_counter.h"
#include "port/option_rows_refresh.h"
#include "services/save/save_path_hook.h"
#include "services/set/lock_screen_flag.h"
#include "tt/held_inputs.h"

#include "guest/lifted_functions.h"
#include "platform/vmem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace zelk;

TEST(SharedOps, ProgressCounterCountsEveryCall) {
    uint64_t before = progress_count();
    std::thread a([] { note_progress(); });
    std::thread b([] { note_progress(); });
    a.join();
    b.join();
    EXPECT_EQ(progress_count(), before + 2);
    EXPECT_EQ(note_progress(), before + 2); // the value before the add
}

TEST(SharedOps, LockScreenFlagTakesTheFirstInputByte) {
    using namespace zelk::services;
    EXPECT_FALSE(lock_screen_flag()); // before any SetLockScreenFlag
    const uint8_t one[] = {0x01}, zero_ff[] = {0x00, 0xFF};
    struct Case {
        const uint8_t* data;
        size_t size;
        bool want;
    } cases[] = {{one, 1, true}, {nullptr, 0, false}, {one, 1, true}, {zero_ff, 2, false}};
    // Each false row follows a true one, so it has to clear the flag instead of finding it clear
    // already: empty input gives false, and 0x00, 0xFF gives false because the second byte is
    // ignored.
    for (const Case& c : cases) {
        EXPECT_EQ(set_lock_screen_flag(lock_screen_flag_from_input(c.data, c.size)), c.want ? 1u : 0u);
        EXPECT_EQ(lock_screen_flag(), c.want);
    }
}

namespace {
void to_slot_two(const char*, std::string* path, int) {
    *path += "/002";
}
} // namespace

TEST(SharedOps, SavePathHookSwaps) {
    using namespace zelk::services;
    EXPECT_EQ(save_path_hook(), nullptr);
    set_save_path_hook(to_slot_two);
    std::string p = "save/0100";
    apply_save_path_hook("save", &p, 0);
    EXPECT_EQ(p, "save/0100/002");
    set_save_path_hook(nullptr);
    EXPECT_EQ(save_path_hook(), nullptr);
    // With the slot empty the path is left alone; a leftover hook would make it save/0100/002/002.
    apply_save_path_hook("save", &p, 0);
    EXPECT_EQ(p, "save/0100/002");
}

namespace {
std::vector<std::pair<std::string, bool>> g_inputs;
// Records each call before answering, so g_inputs also holds the refused ones.
bool known_inputs(const char* name, bool down) {
    g_inputs.emplace_back(name, down);
    return std::string(name) != "Nope";
}
} // namespace

TEST(HeldInputs, PressesReleasesAndTheEndOfRun) {
    using namespace zelk::tt;
    EXPECT_EQ(tt_frame(), 0u);
    EXPECT_FALSE(tt_hold_input("A", true)); // no callback before play mode
    set_tt_input_callback(known_inputs);
    EXPECT_TRUE(tt_hold_input("A", true));
    EXPECT_TRUE(tt_hold_input("A", true));
    // One release undoes both presses: holding is per name, not counted.
    EXPECT_TRUE(tt_hold_input("A", false));
    EXPECT_TRUE(tt_held_inputs().empty());
    EXPECT_TRUE(tt_hold_input("B", false)); // not held: the callback still sees the release
    EXPECT_FALSE(tt_hold_input("Nope", true));
    EXPECT_FALSE(tt_hold_input("Nope", false));
    EXPECT_TRUE(tt_hold_input("ZL", true));
    EXPECT_TRUE(tt_hold_input("mpos 10 20", true));
    // Nope is absent, since a press the callback refuses is not kept as held.
    EXPECT_EQ(tt_held_inputs(), (std::vector<std::string>{"ZL", "mpos 10 20"}));
    g_inputs.clear();
    tt_release_held_inputs();
    EXPECT_TRUE(tt_held_inputs().empty());
    EXPECT_EQ(g_inputs, (std::vector<std::pair<std::string, bool>>{{"ZL", false}, {"mpos 10 20", false}}));
    tt_tick_frame();
    EXPECT_EQ(tt_frame(), 1u);
}

// The Options-page sweep over guest objects laid out as the game lays them out.
namespace {
constexpr uint64_t kGuest = 0x7000100000;
// Row list and row objects share one 0x20000 mapping. The longest list, 4097 rows of 8 bytes,
// takes 0x8008 bytes from kRows and ends at kGuest + 0x9008, below kRowObjects.
constexpr uint64_t kPage = kGuest, kRows = kGuest + 0x1000, kRowObjects = kGuest + 0x10000;
std::atomic<uint64_t> g_remembered{0};
uint64_t g_page_table[8], g_item_table[73];
std::vector<uint64_t> g_calls;
bool g_context_changed = false;
void item_function(GuestContext* ctx) {
    g_calls.push_back(ctx->x[0]);
    // sample_context leaves 0x1008 in x8, so a zero here shows the sweep sets the register before
    // the call.
    EXPECT_EQ(ctx->x[8], 0u);
    ctx->x[19] = 0xDEAD; // the sweep must put back everything
    ctx->v[3].lo = 1;
    ctx->sp -= 0x40;
    g_context_changed = true;
}
bool has_option(uint64_t row) {
    return row != kRowObjects + 0x300;
}
// The sweep asks about the address 0x78 into a row, so this refuses the row at kRowObjects + 0x400
// alone.
bool string_ok(uint64_t ref) {
    return ref != kRowObjects + 0x400 + 0x78;
}

// Writes a page whose rows are the given list. The guest range is mapped on the first call only;
// later calls overwrite the page and list in place. A failed ASSERT returns from this function
// alone, and the test goes on.
void lay_out(const std::vector<uint64_t>& rows) {
    static bool mapped = false;
    if (!mapped) {
        ASSERT_TRUE(platform::vmem_reserve(kGuest, 0x20000));
        ASSERT_TRUE(platform::vmem_commit(kGuest, 0x20000, platform::PageProt::read_write));
        mapped = true;
    }
    auto* page = reinterpret_cast<uint64_t*>(kPage);
    // The page is recognised by this word: it must point two entries into the table given to
    // set_option_rows_sources.
    page[0] = reinterpret_cast<uint64_t>(&g_page_table[2]);
    // Start and end address of the list; five rows give an end of kRows + 0x28.
    page[0xE8 / 8] = kRows;
    page[0xF0 / 8] = kRows + 8 * rows.size();
    std::memcpy(reinterpret_cast<void*>(kRows), rows.data(), 8 * rows.size());
}

GuestContext sample_context() {
    GuestContext ctx{};
    for (int i = 0; i < 31; ++i)
        ctx.x[i] = 0x1000 + i;
    ctx.sp = 0x7C00001000;
    ctx.v[3].hi = 7;
    return ctx;
}
} // namespace

TEST(OptionRows, SweepsTheOtherRowsAndRestoresTheContext) {
    const uint64_t a = kRowObjects, b = kRowObjects + 0x100, c = kRowObjects + 0x200;
    g_item_table[57] = 0x7100777000;
    register_lifted_function(0x7100777000, item_function);
    set_option_rows_sources({&g_remembered, g_page_table, g_item_table, has_option, string_ok});
    GuestContext ctx = sample_context(), before = ctx;

    // lay_out has not mapped the page yet, so with g_remembered at 0 the sweep must return before
    // reading guest memory.
    refresh_other_option_rows(ctx, b); // no remembered page
    EXPECT_TRUE(g_calls.empty());

    lay_out({a, b, c, kRowObjects + 0x300 /* no option row */, kRowObjects + 0x400 /* bad text */});
    g_remembered.store(kPage);
    refresh_other_option_rows(ctx, b);
    // b is the row passed in and is skipped; has_option and string_ok turn down the last two.
    EXPECT_EQ(g_calls, (std::vector<uint64_t>{a, c}));
    EXPECT_TRUE(g_context_changed);
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);

    g_calls.clear();
    // The passed row must itself be in the list, or no row is called, not even a and c.
    refresh_other_option_rows(ctx, kRowObjects + 0x500); // not in the list
    EXPECT_TRUE(g_calls.empty());

    // The game's own pages (another function table) are left alone.
    reinterpret_cast<uint64_t*>(kPage)[0] = reinterpret_cast<uint64_t>(&g_page_table[3]);
    refresh_other_option_rows(ctx, b);
    EXPECT_TRUE(g_calls.empty());
}

TEST(OptionRows, RowListLimits) {
    g_item_table[57] = 0x7100777000;
    register_lifted_function(0x7100777000, item_function);
    set_option_rows_sources({&g_remembered, g_page_table, g_item_table, has_option, string_ok});
    g_remembered.store(kPage);
    // 4096 rows is the longest list swept: row 0 is called, row 1 is the one passed in, and
    // has_option refuses the rest, giving 1. With one row more the whole list is skipped, not cut
    // short.
    struct Case {
        size_t rows;
        size_t calls;
    } cases[] = {{4096, 1}, {4097, 0}};
    for (const Case& c : cases) {
        std::vector<uint64_t> rows(c.rows, kRowObjects + 0x600); // unknown rows are swept past
        rows[0] = kRowObjects;
        rows[1] = kRowObjects + 0x100;
        for (size_t i = 2; i < rows.size(); ++i)
            rows[i] = kRowObjects + 0x300; // no option row
        lay_out(rows);
        g_calls.clear();
        GuestContext ctx = sample_context();
        refresh_other_option_rows(ctx, kRowObjects + 0x100);
        EXPECT_EQ(g_calls.size(), c.calls) << c.rows << " rows";
    }
}
