// Regions, protection and host writes: the region map, protection on both paths checked against
// /proc/self/maps (VirtualQuery on Windows), image protection, the host-write slots and the
// freeze table.
#include "memory_support.h"

#include "guest/address_space.h"
#include "guest/heap.h"
#include "guest/host_writes.h"
#include "guest/memory_regions.h"
#include "platform/vmem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace zelk::mem;
using memtest::LogCapture;
using memtest::maps_prot;

namespace {

constexpr uint64_t kHeap = kHeapRegionBase;
constexpr uint64_t kMiB = 1ull << 20;

// Compares the whole answer, base and size included, so a wrongly split or merged entry fails even
// when state and permission are right.
bool same(const RegionRecord& r, uint64_t base, uint64_t size, uint32_t state, uint32_t perm) {
    return r.base == base && r.size == size && r.state == state && r.permission == perm;
}

TEST(MemRegions, RegionMapSplitsAndReportsFreeGaps) {
    // An empty map answers with one free gap that spans the whole guest space.
    EXPECT_TRUE(same(query_region(0x1234), 0, kGuestSpaceEnd, 0, 0));
    set_region_state(0x100000, 0x10000, kStateHeap, 3);
    // The second call cuts the entry 0x100000 to 0x110000 into a head of 0x4000, the new middle of
    // 0x2000 and a tail of 0xA000.
    set_region_state(0x104000, 0x2000, kStateStack, 1); // the middle of the entry
    std::vector<RegionRecord> r = snapshot_regions();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(same(r[0], 0x100000, 0x4000, kStateHeap, 3));
    EXPECT_TRUE(same(r[1], 0x104000, 0x2000, kStateStack, 1));
    EXPECT_TRUE(same(r[2], 0x106000, 0xA000, kStateHeap, 3));
    set_region_state(0x104000, 0x2000, kStateFree, 0);
    r = snapshot_regions();
    ASSERT_EQ(r.size(), 2u) << "state 0 leaves the head and the tail";
    // Free space is not stored; the query works out the gap from the neighbours, here from the end
    // of the head to the start of the tail.
    EXPECT_TRUE(same(query_region(0x105000), 0x104000, 0x2000, 0, 0));
    EXPECT_TRUE(same(query_region(0x0FFFFF), 0, 0x100000, 0, 0));
    EXPECT_TRUE(same(query_region(0x200000), 0x110000, kGuestSpaceEnd - 0x110000, 0, 0));
    // 0x10FFFF is the last byte of the tail, and one byte further the free gap begins.
    EXPECT_TRUE(same(query_region(0x10FFFF), 0x106000, 0xA000, kStateHeap, 3));
    set_region_state(0xF0000, 0x30000, kStateFree, 0); // covers everything
    EXPECT_TRUE(snapshot_regions().empty());
}

// One protection kind with what must follow from it: the text of the system's map, whether the
// range counts as mapped, and the class the heap table stores.
struct KindRow {
    int kind;
    const char* maps;
    bool mapped;
    uint8_t heap_class;
};
// The rows run in order on the same pages, so each starts from what the one before left. The value
// 7 ends like kProtNone. The closing read-write row shows that access returns after none, and
// leaves the rw- that the empty-range check relies on.
constexpr KindRow kKinds[] = {
    {kProtRead, "r--", true, kClassReadOnly},
    {kProtReadWrite, "rw-", true, kClassReadWrite},
    {kProtExecRead, "r-x", true, kClassReadOnly},
    {kProtExecReadWrite, "rwx", true, kClassReadOnly},
    {7, "---", false, kClassNoAccess},
    {kProtNone, "---", false, kClassNoAccess},
    {kProtReadWrite, "rw-", true, kClassReadWrite},
};

TEST(MemRegions, ProtectionMatrixAgreesWithTheKernelOnBothPaths) {
    ASSERT_TRUE(init_memory(0, true));
    ASSERT_TRUE(heap_create(16 * kMiB));
    ASSERT_TRUE(heap_commit(0, 4 * kMiB)); // lazy: the fast path commits what it protects
    uint64_t kernel = alloc_kernel(0x4000, 0);
    ASSERT_NE(kernel, 0u);
    for (const KindRow& row : kKinds) {
        SCOPED_TRACE(row.kind);
        // Heap fast path over three pages, one lazy.
        ASSERT_TRUE(protect_guest_range(kHeap + 0x1000, 0x3000, row.kind));
        for (uint64_t a = kHeap + 0x1000; a < kHeap + 0x4000; a += 0x1000)
            EXPECT_EQ(maps_prot(a), row.maps);
        EXPECT_EQ(guest_range_mapped(kHeap + 0x1000, 0x3000), row.mapped);
        {
            // The inner block drops the lock before the next protect_guest_range call. Page 2 is
            // the middle one of the three protected pages.
            std::lock_guard<std::mutex> lock(heap_mutex());
            EXPECT_EQ(heap_page_class(2), row.heap_class);
        }
        // General path on kernel-region pages (the walk asks the system record).
        ASSERT_TRUE(protect_guest_range(kernel + 0x800, 0x2000, row.kind)); // touches 3 pages
        for (uint64_t a = kernel; a < kernel + 0x3000; a += 0x1000)
            EXPECT_EQ(maps_prot(a), row.maps);
        // The range ends at kernel + 0x2800 and is rounded up to 0x3000, so the fourth page must
        // keep its protection.
        EXPECT_EQ(maps_prot(kernel + 0x3000), "rw-");
        EXPECT_EQ(guest_range_mapped(kernel, 0x3000), row.mapped);
    }
    EXPECT_TRUE(protect_guest_range(kHeap, 0, kProtNone));
    EXPECT_EQ(maps_prot(kHeap + 0x1000), "rw-") << "an empty range changes nothing";
    // The range would end at 0x800000001000, beyond user space.
    EXPECT_FALSE(protect_guest_range(0x7FFFFFFFF000ull, 0x2000, kProtRead));
}

TEST(MemRegions, ProtectOverANeverCommittedPageChangesNothing) {
    LogCapture log;
    ASSERT_TRUE(heap_create(16 * kMiB));
    ASSERT_TRUE(heap_commit(0, 0x2000));
    *reinterpret_cast<volatile uint8_t*>(kHeap) = 1; // commits what is lazy
    // Two pages are committed and the third, at 0x7800002000, is not. The call must refuse before
    // it changes the first two, so a failure leaves no half-protected range.
    EXPECT_FALSE(protect_guest_range(kHeap, 0x3000, kProtRead));
    EXPECT_TRUE(log.has("protect 7800002000: page is not committed"));
    EXPECT_EQ(maps_prot(kHeap), "rw-");
    // A range that leaves the heap takes the walk, which sees the unreserved space behind it.
    EXPECT_FALSE(guest_range_mapped(kHeap + 16 * kMiB - 0x1000, 0x2000));
    EXPECT_TRUE(guest_range_mapped(kHeap, 0x2000));
}

// A guest size reaching far into free space is answered from the shadow record: the walk used to
// ask the system once per page of the hole (94 s for 48 TB at address 0).
TEST(MemRegions, HugeRangesOverFreeSpaceAreRefusedWithoutAWalk) {
    ASSERT_TRUE(heap_create(16 * kMiB));
    ASSERT_TRUE(heap_commit(0, 0x2000));
    uint64_t kernel = alloc_kernel(0x4000, 0);
    ASSERT_NE(kernel, 0u);
    constexpr uint64_t k48T = 48ull << 40;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(guest_range_mapped(0, k48T));
    EXPECT_FALSE(guest_range_committed(0, k48T));
    EXPECT_FALSE(guest_range_mapped(0x1000, kUserSpaceEnd - 0x2000));
    // The start lies in committed pages, so looking at the first address alone would give the
    // wrong answer.
    EXPECT_FALSE(guest_range_mapped(kernel, kUserSpaceEnd - kernel - 0x1000)) << "committed, then a hole";
    EXPECT_FALSE(guest_range_committed(kernel, kUserSpaceEnd - kernel - 0x1000));
    EXPECT_FALSE(protect_guest_range(0x1000, k48T, kProtRead));
    // A range that really is mapped must still get a yes, or refusing everything would pass this
    // test.
    EXPECT_TRUE(guest_range_mapped(kernel, 0x4000));
    // A bound against a hang only: the old walk took minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(MemRegions, ImageProtectionFollowsSegmentsRelroAndGaps) {
    constexpr uint64_t kBase = 0x5000000000ull;
    ASSERT_TRUE(reserve_fixed(kBase, 0x8000, "image"));
    // All eight pages start out read-write, so apply_image_protection has to take access away from
    // the gaps itself.
    ASSERT_TRUE(commit_range(kBase, 0x8000, kProtReadWrite));
    ImageLayout image;
    image.base = kBase;
    image.span = 0x8000;
    image.base_vaddr = 0x1000; // file addresses start at 0x1000
    // A file address v lands at kBase + v - 0x1000. The first segment fills offsets 0 to 0x2800,
    // rounded up to three pages, and the second fills 0x5000 to 0x7000.
    image.segments = {{0x1000, 0x2800, 5 /* R X */}, {0x6000, 0x2000, 6 /* R W */}};
    image.relro_vaddr = 0x6000;
    // The range covers offsets 0x5000 to 0x6800. Its end is rounded down to 0x6000, because the
    // page behind it also holds data that must stay writable.
    image.relro_size = 0x1800; // only its whole first page loses W
    apply_image_protection(image);
    struct {
        uint64_t offset;
        const char* maps;
        uint32_t state, perm;
    } expect[] = {
        {0x0000, "r-x", kStateCode, 5}, {0x2000, "r-x", kStateCode, 5}, {0x3000, "---", 0, 0},
        {0x4000, "---", 0, 0},          {0x5000, "r--", kStateCode, 1}, {0x6000, "rw-", kStateCodeData, 3},
        {0x7000, "---", 0, 0},
    };
    // Each page is checked twice, against the system's protection and against the region map,
    // since both have to tell the same story. Gaps are inaccessible and free in the map.
    for (const auto& e : expect) {
        SCOPED_TRACE(e.offset);
        EXPECT_EQ(maps_prot(kBase + e.offset), e.maps);
        RegionRecord r = query_region(kBase + e.offset);
        EXPECT_EQ(r.state, e.state);
        EXPECT_EQ(r.permission, e.perm);
    }
}

TEST(MemRegions, DescribeNeverWaitsForAHeldLock) {
    ASSERT_TRUE(heap_create(16 * kMiB));
    ASSERT_TRUE(heap_commit(0, 0x2000));
    set_region_state(kHeap, 0x2000, kStateHeap, 3);
    std::string text = describe_guest_address(kHeap + 0x1000);
    // Promised pages (class 4) with lazy commit; committed at once without it (Wine).
    const char* want = heap_lazy_commit() ? "  heap metadata: page=1 committed=0 class=4 epoch="
                                          : "  heap metadata: page=1 committed=1 class=3 epoch=";
    // The expected text stops at "epoch=", so the number behind it may be anything.
    EXPECT_NE(text.find(want), std::string::npos) << text;
    EXPECT_NE(text.find("  guest VM: base=0x7800000000 size=0x2000 state=0x5 perm=0x3\n"), std::string::npos);
    EXPECT_NE(describe_guest_address(0x1000).find("outside primary heap"), std::string::npos);
    EXPECT_NE(describe_guest_address(0x1000).find("  guest VM: free\n"), std::string::npos);

    std::atomic<bool> held{false}, done{false};
    // The lock is held by another thread until done is set. A describe call that waited for it
    // would hang here, because done is set only after the call returns.
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(heap_mutex());
        held = true;
        while (!done)
            std::this_thread::yield();
    });
    // Without this wait the describe call could run before the lock is taken and print real
    // metadata.
    while (!held)
        std::this_thread::yield();
    EXPECT_NE(describe_guest_address(kHeap).find("  heap metadata: busy\n"), std::string::npos);
    done = true;
    holder.join();
}

TEST(MemHostWrites, ThirtyThreeConcurrentWritesOverflowOnceAndNeverFault) {
    ASSERT_TRUE(heap_create(128 * kMiB));
    ASSERT_TRUE(heap_commit(0, 128 * kMiB)); // lazy: the writes must commit first
    // One writer more than there are slots, so exactly one has to go to the overflow count.
    constexpr int kWriters = 33;
    std::atomic<int> holding{0}, release{0};
    std::vector<std::thread> threads;
    memtest::HostPipe pipe;
    ASSERT_TRUE(pipe.ok());
    for (int i = 0; i < kWriters; ++i) {
        ASSERT_TRUE(pipe.put("x", 1));
        threads.emplace_back([&, i] {
            // Every writer gets a 2 MiB block of its own, the last one at 64 MiB, so no writer
            // profits from a block that another has committed.
            uint64_t target = kHeap + static_cast<uint64_t>(i) * 2 * kMiB + 0x123;
            HostWriteScope scope(target, 1, true);
            // A system call writes the page: it would fail on a lazy page.
            EXPECT_EQ(pipe.read_into(target, 1), 1);
            // Counted while the scope is still open; once holding reaches 33, all the writes are
            // in progress at the same time.
            holding++;
            while (!release)
                std::this_thread::yield();
        });
    }
    while (holding < kWriters)
        std::this_thread::yield();
    EXPECT_EQ(host_write_overflow().load(), 1);
    // The overflowed write has no recorded range, so nobody can tell which pages it touches. Even
    // this range, far from every target, must be reported as busy.
    EXPECT_TRUE(host_write_in_progress(0x1000, 0x2000)) << "overflow makes every range busy";
    int used = 0;
    for (int s = 0; s < kHostWriteSlotCount; ++s)
        used += host_write_slots()[s].end.load() != 0;
    EXPECT_EQ(used, kHostWriteSlotCount);
    release = 1;
    for (auto& t : threads)
        t.join();
    // The scopes ended with their threads, so both the slots and the overflow count must be back
    // to empty.
    EXPECT_EQ(host_write_overflow().load(), 0);
    EXPECT_FALSE(host_write_in_progress(0, ~0ull));
    for (int i = 0; i < kWriters; ++i)
        EXPECT_EQ(*reinterpret_cast<volatile char*>(kHeap + i * 2 * kMiB + 0x123), 'x');
}

TEST(MemHostWrites, SlotsRecordPageAlignedRanges) {
    // Starts at -2, so the -1 expected below must have been written by the call.
    int slot = -2;
    begin_host_write(&slot, 0x1234, 0);
    EXPECT_EQ(slot, -1) << "an empty write takes no slot";
    // The write covers 0x1234 to 0x2234. The start is rounded down to 0x1000 and the end up to
    // 0x3000, and the end is exclusive.
    begin_host_write(&slot, 0x1234, 0x1000);
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(host_write_slots()[0].begin.load(), 0x1000u);
    EXPECT_EQ(host_write_slots()[0].end.load(), 0x3000u);
    EXPECT_TRUE(host_write_in_progress(0x2FFF, 0x4000));
    EXPECT_FALSE(host_write_in_progress(0x3000, 0x4000));
    end_host_write(slot);
    EXPECT_FALSE(host_write_in_progress(0, ~0ull));
}

// The begin is stored before the end, so no reader meets the new end with a begin of 0, which
// would look like a freeze from address 0. The count goes up once the range is in place.
void freeze(int slot, uint64_t begin, uint64_t end) {
    freeze_slots()[slot].begin.store(begin);
    freeze_slots()[slot].end.store(end);
    freeze_active()++;
}

// Undoes freeze with the end cleared first, for the same reason: a begin of 0 with the old end
// would cover too much.
void thaw(int slot) {
    freeze_slots()[slot].end.store(0);
    freeze_slots()[slot].begin.store(0);
    freeze_active()--;
}

TEST(MemHostWrites, WritesWaitForAFrozenRangeButNotForever) {
    LogCapture log;
    freeze(3, 0x10000, 0x20000);
    // The overlap is the one page from 0x1F000 to 0x20000; the end of a frozen range is exclusive.
    EXPECT_TRUE(protected_range_at(0x1F000, 0x30000));
    EXPECT_FALSE(protected_range_at(0x20000, 0x30000));
    std::atomic<bool> started{false};
    auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
        int slot = -1;
        begin_host_write(&slot, 0x18000, 0x10);
        started = true;
        end_host_write(slot);
    });
    // Long enough for the writer to reach its wait, and far below the 2000 ms after which it would
    // go on anyway.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(started) << "the write waits while the range is frozen";
    thaw(3);
    writer.join();
    EXPECT_TRUE(started);
    // The thaw came before the limit, so the write went ahead without the warning.
    EXPECT_FALSE(log.has("did not clear"));

    // A freeze that is never lifted holds a write only for the limit.
    freeze(0, 0x10000, 0x20000);
    t0 = std::chrono::steady_clock::now();
    int slot = -1;
    // No other thread will lift this freeze, so the call returns only when its time limit runs
    // out, and still takes a slot.
    begin_host_write(&slot, 0x10000, 0x1000);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(kFreezeWaitLimitMs));
    EXPECT_NE(slot, -1);
    end_host_write(slot);
    EXPECT_TRUE(log.has("host write 10000 (+1000): a frozen range did not clear in 2000 ms: writing anyway"));
    // The range is still frozen, so a short wait gives up with false; after the thaw the same call
    // succeeds.
    EXPECT_FALSE(wait_until_unfrozen(0x10000, 0x11000, 10));
    thaw(0);
    EXPECT_TRUE(wait_until_unfrozen(0x10000, 0x11000, 10));
}

// Storage for a window of 64 pages: one bit per page in armed, valid and written, and one count
// per page in openers. view only lends pointers, so the Watch must outlive the view made from it.
struct Watch {
    std::atomic<uint64_t> armed[1]{}, valid[1]{}, written[1]{};
    std::atomic<uint16_t> openers[64]{};
    std::atomic<uint8_t> written_flag{0};
    std::atomic<uint64_t> waits{0};
    WatchedPages view(uint64_t base) {
        return WatchedPages{base, armed, valid, written, openers, &written_flag, &waits};
    }
};

TEST(MemHostWrites, OpeningAWatchedPageMakesItWritableOnce) {
    ASSERT_TRUE(heap_create(16 * kMiB));
    ASSERT_TRUE(heap_commit(0, 2 * kMiB));
    *reinterpret_cast<volatile uint8_t*>(kHeap) = 0;
    Watch w;
    ASSERT_TRUE(protect_guest_range(kHeap, 0x2000, kProtRead)); // arm two pages
    // Bits 0 and 1 stand for the two pages that were just made read-only.
    w.armed[0] = 0x3;
    w.valid[0] = 0x3;
    // Opening page 1 clears its bit in armed and valid (0x3 becomes 0x1) and sets it in written
    // (0x2). Page 0 keeps both its bits and its protection.
    EXPECT_TRUE(open_watched_page(w.view(kHeap), 1));
    EXPECT_EQ(maps_prot(kHeap + 0x1000), "rw-");
    EXPECT_EQ(maps_prot(kHeap), "r--");
    EXPECT_EQ(w.armed[0].load(), 0x1u);
    EXPECT_EQ(w.valid[0].load(), 0x1u);
    EXPECT_EQ(w.written[0].load(), 0x2u);
    EXPECT_EQ(w.written_flag.load(), 1);
    // The opener count is held only during the call and must be back at 0 afterwards.
    EXPECT_EQ(w.openers[1].load(), 0);
    // Already open: the page is writable, so the answer is yes without a change.
    EXPECT_TRUE(open_watched_page(w.view(kHeap), 1));
    // Armed but not read-only (someone made it inaccessible): the protection is put back.
    ASSERT_TRUE(protect_guest_range(kHeap, 0x1000, kProtNone));
    // Page 0 is still armed, but it is inaccessible and not read-only. Opening it would override
    // somebody else's protection, so the answer is no.
    EXPECT_FALSE(open_watched_page(w.view(kHeap), 0));
    EXPECT_EQ(maps_prot(kHeap), "---");
}

TEST(MemHostWrites, SlabIsImportableWhenEveryPageIsUsable) {
    ASSERT_TRUE(heap_create(16 * kMiB));
    ASSERT_TRUE(heap_commit(0, 4 * kMiB));
    // With a slab size of 2 MiB, the slab at 2 MiB ends exactly where the promised 4 MiB end, and
    // the one at 6 MiB lies wholly outside them.
    set_slab_size_source([] { return uint64_t{2 * kMiB}; });
    EXPECT_TRUE(slab_importable(kHeap + 2 * kMiB));
    EXPECT_EQ(maps_prot(kHeap + 2 * kMiB), "rw-") << "lazy pages are committed now";
    EXPECT_FALSE(slab_importable(kHeap + 6 * kMiB)) << "never promised";
    // This query answers yes for every range, so the slab can no longer be accepted on its word
    // alone and its pages have to be walked.
    set_guard_page_query([](uint64_t, uint64_t) { return true; });
    EXPECT_TRUE(slab_importable(kHeap)) << "the walk still finds every page committed";
    // A single inaccessible page among the 512 of the slab is enough to refuse it.
    ASSERT_TRUE(protect_guest_range(kHeap, 0x1000, kProtNone));
    EXPECT_FALSE(slab_importable(kHeap));
}

} // namespace
