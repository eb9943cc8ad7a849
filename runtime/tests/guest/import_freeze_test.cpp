// The import freeze over a real guest heap: guest writes into a frozen page wait for the thaw
// and land, pages the write watch armed stay read-only (checked in /proc/self/maps), the 16
// freeze slots, and host writes held off by an overlapping freeze.
#include "guest/import_freeze.h"
#include "hooks_support.h"

#include "guest/heap.h"
#include "guest/host_writes.h"
#include "guest/write_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zelk;
using namespace zelk::mem;

namespace {

constexpr uint64_t kHeap = 0x7800000000ull;
constexpr uint64_t kPage = 0x1000;

class ImportFreeze : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(heap_create(0x1000000));
        ASSERT_TRUE(heap_commit(0, 0x1000000));
        ASSERT_TRUE(ensure_heap_committed(kHeap, 0x1000000));
    }
};

volatile uint64_t* word(uint64_t address) {
    return reinterpret_cast<volatile uint64_t*>(address);
}

} // namespace

TEST_F(ImportFreeze, OutsideTheHeapOrEmptyFreezesNothing) {
    for (auto [address, length] : std::vector<std::pair<uint64_t, uint64_t>>{
             {kHeap, 0}, {kHeap - kPage, 0x2000}, {kHeap + 0xFFF000, 0x2000}}) {
        FreezeRecord r;
        freeze_range(r, address, length);
        EXPECT_EQ(r.slot, -1);
        EXPECT_TRUE(r.runs.empty());
        thaw_range(r);
    }
    EXPECT_EQ(freeze_active().load(), 0u);
}

TEST_F(ImportFreeze, AGuestWriteIntoAFrozenPageWaitsAndLands) {
    const uint64_t page = kHeap + 0x10000;
    constexpr uint64_t kStores = 200000;
    std::atomic<bool> done{false};
    // The writer starts while the page is frozen and stores a running count into it while the
    // range is frozen and thawed over and over; every store must land.
    FreezeRecord first;
    freeze_range(first, page, kPage);
    ASSERT_GE(first.slot, 0);
    EXPECT_EQ(hooktest::maps_perms(page), "r--");
    std::thread writer([&] {
        for (uint64_t i = 1; i <= kStores; ++i)
            *word(page + 8 * (i % 64)) = i;
        done.store(true);
    });
    thaw_range(first);
    while (!done.load()) {
        FreezeRecord r;
        freeze_range(r, page, kPage);
        thaw_range(r);
    }
    writer.join();
    // Slot k holds the newest count with that remainder: no store was lost.
    for (uint64_t k = 0; k < 64; ++k)
        EXPECT_EQ(*word(page + 8 * k), kStores - ((kStores - k) % 64)) << k;
    EXPECT_EQ(hooktest::maps_perms(page), "rw-");
}

TEST_F(ImportFreeze, PagesTheWatchArmedStayReadOnlyAfterTheThaw) {
    const uint64_t base = kHeap + 0x40000;
    ww::WatchRegion* region = ww::watch_writes(base, 4 * kPage, "freeze test");
    ASSERT_NE(region, nullptr);
    // Page 0 armed before the freeze: the freeze records no run for it.
    ASSERT_TRUE(ww::ww_arm_pages(region, 0, 1));
    FreezeRecord r;
    freeze_range(r, base, 4 * kPage);
    ASSERT_GE(r.slot, 0);
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0].first, base + kPage);
    // Page 2 armed while frozen (its protection is read-only already): the thaw leaves it so.
    ww::set_bit_range(region->armed.get(), 2, 1, true);
    thaw_range(r);
    EXPECT_EQ(hooktest::maps_perms(base), "r--");
    EXPECT_EQ(hooktest::maps_perms(base + kPage), "rw-");
    EXPECT_EQ(hooktest::maps_perms(base + 2 * kPage), "r--");
    EXPECT_EQ(hooktest::maps_perms(base + 3 * kPage), "rw-");
    // A write into page 2 is seen by the watch.
    *word(base + 2 * kPage) = 7;
    EXPECT_TRUE(ww::range_has_watched_pages(base + 2 * kPage, base + 3 * kPage));
    EXPECT_FALSE(ww::range_has_watched_pages(base + 3 * kPage, base + 4 * kPage));
    ww::release_watch_region(region);
}

TEST_F(ImportFreeze, SixteenBusySlotsHoldTheSeventeenthBack) {
    std::vector<FreezeRecord> held(kFreezeSlotCount);
    for (int i = 0; i < kFreezeSlotCount; ++i)
        freeze_range(held[i], kHeap + 0x100000 + i * kPage, kPage);
    EXPECT_EQ(freeze_active().load(), uint32_t(kFreezeSlotCount));
    std::atomic<bool> started{false}, done{false};
    FreezeRecord late;
    std::thread t([&] {
        started.store(true);
        freeze_range(late, kHeap + 0x200000, kPage);
        done.store(true);
    });
    while (!started.load())
        std::this_thread::yield();
    EXPECT_FALSE(done.load());
    thaw_range(held[5]);
    t.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(late.slot, 5);
    thaw_range(late);
    for (auto& r : held)
        thaw_range(r);
    EXPECT_EQ(freeze_active().load(), 0u);
}

TEST_F(ImportFreeze, AHostWriteWaitsForAnOverlappingFreeze) {
    const uint64_t page = kHeap + 0x300000;
    FreezeRecord r;
    freeze_range(r, page, 2 * kPage);
    std::atomic<bool> started{false}, written{false};
    std::thread t([&] {
        started.store(true);
        HostWriteScope scope(page + kPage + 16, 8);
        *word(page + kPage + 16) = 0x1234;
        written.store(true);
    });
    while (!started.load())
        std::this_thread::yield();
    EXPECT_FALSE(written.load());
    thaw_range(r);
    t.join();
    EXPECT_EQ(*word(page + kPage + 16), 0x1234u);
    // And a freeze waits for a host write in progress over its range.
    int slot = -1;
    begin_host_write(&slot, page, 8);
    std::atomic<bool> frozen{false};
    std::thread f([&] {
        FreezeRecord late;
        freeze_range(late, page, kPage);
        frozen.store(true);
        thaw_range(late);
    });
    EXPECT_FALSE(frozen.load());
    end_host_write(slot);
    f.join();
    EXPECT_TRUE(frozen.load());
}
