// Typewriter probe diagnostics: the write watch on a guest heap page written by another thread
// (the hit with its address, the writer going on, the page protected again after the single
// step), the caller table's limits and the field-change rule.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "guest/address_space.h"
#include "guest/heap.h"
#include "platform/vmem.h"
#include "port/tw_probe.h"

using namespace zelk;
using namespace zelk::port;

namespace {

TEST(TwProbe, AWatchedHeapPageRecordsTheWriteAndIsProtectedAgain) {
    ASSERT_TRUE(mem::init_memory(0, true));
    ASSERT_TRUE(mem::heap_create(16ull << 20));
    ASSERT_TRUE(mem::heap_commit(0, 1ull << 20));
    const uint64_t box = mem::kHeapRegionBase + 0x3000;
    volatile uint16_t* count = reinterpret_cast<volatile uint16_t*>(box + 274);
    volatile uint32_t* neighbour =
        reinterpret_cast<volatile uint32_t*>(box + 0x800); // same page, not watched
    *neighbour = 0;                                        // the heap commits its pages on first use
    ASSERT_TRUE(begin_write_watch({box + 274}));
    unsigned long error = 0;
    ASSERT_EQ(protect_watched_pages(&error), 1);
    std::atomic<int> done{0};
    std::thread writer([&] {
        *count = 7;
        platform::PageProt prot = platform::PageProt::none;
        platform::vmem_page_prot(box, &prot);
        done.store(prot == platform::PageProt::read ? 1 : 2); // protected again after the step
        *neighbour = 1;                                       // faults, opens and steps, but is not a hit
        *count = 9;
    });
    writer.join();
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(*count, 9);
    EXPECT_EQ(*neighbour, 1u);
    uint32_t total = 0;
    const std::vector<WatchHit> hits = end_write_watch(&total);
    EXPECT_EQ(total, 2u);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].address, box + 274);
    EXPECT_EQ(hits[1].address, box + 274);
    EXPECT_NE(hits[0].instruction, 0u);
    *count = 11; // open again: no fault, no hit
    EXPECT_EQ(*count, 11);
}

TEST(TwProbe, CallerTableAndReportRule) {
    GuestContext c{};
    for (int key = 0; key < 210; ++key) {
        c.x[30] = 0x1000 + uint64_t(key);
        c.x[2] = 59; // counted, not logged
        tw_writer_hook(&c, 0, nullptr);
    }
    c.x[30] = 0x1000; // an existing entry still counts at 200 entries
    c.x[2] = 5;
    tw_writer_hook(&c, 0, nullptr);
    const std::vector<CallerEntry> table = take_caller_table();
    ASSERT_EQ(table.size(), 200u);
    EXPECT_EQ(table[0].calls, 2u);
    EXPECT_EQ(table[0].chars, 64u);
    EXPECT_EQ(table[0].last_len, 5u);
    EXPECT_TRUE(take_caller_table().empty());
    const struct {
        int changes, rises, falls;
        bool reported;
    } cases[] = {{10, 6, 4, false}, {10, 9, 1, true}, {2, 2, 0, false},
                 {3, 3, 0, true},   {8, 6, 2, true},  {8, 5, 3, false}};
    for (const auto& k : cases)
        EXPECT_EQ(field_change_reported(k.changes, k.rises, k.falls), k.reported)
            << k.rises << "/" << k.falls;
    EXPECT_EQ(parse_vtable_offsets("0x1fc9990,213d4f8, zz"), (std::vector<uint64_t>{0x1FC9990, 0x213D4F8}));
}

} // namespace
