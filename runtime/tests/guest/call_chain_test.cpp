// Guest call chains: three frames laid out as AArch64 prologues leave them (frame record at the
// bottom of each frame, X29 pointing at it) on a real guest heap, unwound through rows of the
// recompiler's layout; and the stops: no rows, a row after pc, a bad CFA register, a saved
// register outside mapped memory.
#include "guest/address_space.h"
#include "guest/guest_call_chain.h"
#include "guest/heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace zelk;

namespace {

constexpr uint64_t kBase = 0x7100100000ull;
constexpr uint64_t kF1 = kBase + 0x100, kF2 = kBase + 0x200, kF3 = kBase + 0x300;

// Each function: "stp x29, x30, [sp, #-32]!" at +0, "mov x29, sp" at +4, its body from +8.
// Rows: at entry CFA = SP; after the stp CFA = SP + 32 with X29 at -32, X30 at -24; after the
// mov CFA = X29 + 32 (and f3 also saved D8 at -16).
const LiftedUnwindSave kSaves[] = {{29, {}, -32}, {30, {}, -24}, {72, {}, -16}};
const LiftedUnwindRow kRows[] = {
    {kF1, 31, 0, {}, 0, 0, 0}, {kF1 + 4, 31, 2, {}, 32, 0, 0}, {kF1 + 8, 29, 2, {}, 32, 0, 0},
    {kF2, 31, 0, {}, 0, 0, 0}, {kF2 + 4, 31, 2, {}, 32, 0, 0}, {kF2 + 8, 29, 2, {}, 32, 0, 0},
    {kF3, 31, 0, {}, 0, 0, 0}, {kF3 + 4, 31, 3, {}, 32, 0, 0}, {kF3 + 8, 29, 3, {}, 32, 0, 0},
};
struct Module {
    std::vector<LiftedUnwindEntry> entries;
    LiftedUnwind unwind{};
    LiftedModule record{};
    Module() {
        entries = {{kF1, kF1 + 0x40, 0, 3, kRows, kSaves},
                   {kF2, kF2 + 0x40, 3, 3, kRows, kSaves},
                   {kF3, kF3 + 0x40, 6, 3, kRows, kSaves}};
        unwind = {entries.data(), static_cast<int32_t>(entries.size()), 0};
        record.name = "main";
        record.base = kBase;
        record.text_end = kBase + 0x1000;
        record.unwind = &unwind;
    }
};

class CallChain : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mem::init_memory(0, true));
        ASSERT_TRUE(mem::heap_create(2u << 20));
        ASSERT_TRUE(mem::heap_commit(0, 1u << 20));
        // f1's frame on top, then f2's, then f3's (the innermost), 32 bytes each.
        frame1 = mem::kHeapRegionBase + 0x10000 - 32;
        frame2 = frame1 - 32;
        frame3 = frame2 - 32;
        put(frame1, 0, 0x5A5A); // f1 was called from outside every module
        put(frame2, frame1, kF1 + 0x14);
        put(frame3, frame2, kF2 + 0x24);
        put(frame3 + 16, 0xD8D8, 0);
        std::memset(&ctx, 0, sizeof ctx);
        ctx.x[29] = frame3;
        ctx.x[30] = kF3 + 0x30; // f3 has called a function: X30 returns into f3's body
        ctx.sp = frame3;
    }
    static void put(uint64_t at, uint64_t a, uint64_t b) {
        std::memcpy(reinterpret_cast<void*>(at), &a, 8);
        std::memcpy(reinterpret_cast<void*>(at + 8), &b, 8);
    }
    std::string chain(size_t max) { return guest_call_chain(ctx, max, {&module.record}); }

    Module module;
    GuestContext ctx;
    uint64_t frame1 = 0, frame2 = 0, frame3 = 0;
};

TEST_F(CallChain, WalksTheFrameRecordsAndEndsOutsideTheModules) {
    EXPECT_EQ(chain(10), "  #0 0x7100100330 main+0x32f [function 0x7100100300]\n"
                         "  #1 0x7100100224 main+0x223 [function 0x7100100200]\n"
                         "  #2 0x7100100114 main+0x113 [function 0x7100100100]\n"
                         "  #3 0x5a5a 0x5a59\n"
                         "  (end: no unwind information for 0x5a5a)\n");
    EXPECT_EQ(chain(2), "  #0 0x7100100330 main+0x32f [function 0x7100100300]\n"
                        "  #1 0x7100100224 main+0x223 [function 0x7100100200]\n");
}

TEST_F(CallChain, OneStepRestoresTheCallersRegisters) {
    GuestUnwindRegs r;
    r.pc = ctx.x[30];
    r.sp = ctx.sp;
    r.x[29] = frame3;
    const LiftedUnwindEntry* e = find_unwind_entry(module.record, r.pc - 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->start, kF3);
    ASSERT_TRUE(unwind_guest_frame(*e, r));
    EXPECT_EQ(r.sp, frame3 + 32);
    EXPECT_EQ(r.x[29], frame2);
    EXPECT_EQ(r.pc, kF2 + 0x24);
    EXPECT_EQ(r.d[0], 0xD8D8u); // DWARF register 72 is D8
    EXPECT_EQ(find_unwind_entry(module.record, kF1 - 1), nullptr);
    EXPECT_EQ(find_unwind_entry(module.record, kF1 + 0x40), nullptr);
}

// Each case breaks one thing; the chain prints its first frame and ends there, and nothing faults.
TEST_F(CallChain, StopsWithTheEndLineWhereUnwindingFails) {
    struct Case {
        const char* what;
        void (*spoil)(GuestContext&, std::vector<LiftedUnwindRow>&);
    };
    const Case cases[] = {
        {"frame pointer into unmapped guest memory",
         [](GuestContext& c, std::vector<LiftedUnwindRow>&) { c.x[29] = 0x5A5A00000000ull; }},
        {"frame pointer past the committed heap",
         [](GuestContext& c, std::vector<LiftedUnwindRow>&) {
             c.x[29] = mem::kHeapRegionBase + (1u << 20) - 8;
         }},
        {"CFA register above SP",
         [](GuestContext&, std::vector<LiftedUnwindRow>& r) { r[8].cfa_register = 32; }},
        {"first row above pc",
         [](GuestContext&, std::vector<LiftedUnwindRow>& r) { r[6].address = kF3 + 0x38; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GuestContext spoiled = ctx;
        std::vector<LiftedUnwindRow> rows(std::begin(kRows), std::end(kRows));
        c.spoil(spoiled, rows);
        for (LiftedUnwindEntry& e : module.entries)
            e.rows = rows.data();
        EXPECT_EQ(guest_call_chain(spoiled, 10, {&module.record}),
                  "  #0 0x7100100330 main+0x32f [function 0x7100100300]\n"
                  "  (end: no unwind information for 0x7100100330)\n");
    }
    module.entries[2].row_count = 0;
    for (LiftedUnwindEntry& e : module.entries)
        e.rows = kRows;
    EXPECT_EQ(chain(10), "  #0 0x7100100330 main+0x32f [function 0x7100100300]\n"
                         "  (end: no unwind information for 0x7100100330)\n");
    ctx.x[30] = 0x1000;
    EXPECT_EQ(chain(10), "  #0 0x1000 0xfff\n  (end: no unwind information for 0x1000)\n");
}

} // namespace
