// The write watch over a real guest heap: region set-up, arming, the first-run fault handler
// on one and many threads, coalescing, guard pages, host writes and the crash lines.
#include "guest/write_watch.h"
#include "hooks_support.h"
#include "support/child_case.h"

#include "guest/heap.h"
#include "guest/host_writes.h"
#include "platform/faults.h"
#include "platform/vmem.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

using namespace zelk;
using namespace zelk::mem;
using namespace zelk::mem::ww;

namespace {

// Drives the write watch from start to finish: a test creates the guest heap, registers a region
// in it, arms some pages and then writes to them. The write is either a plain store, which faults
// and is repeated once the page is open, or an announced host write, which opens the pages
// beforehand. The outcome is read from the region's per-page bitmaps, the page permissions and the
// fault counters. Many expected counts are absolute, so a test relies on no earlier faults or
// callbacks in its process.
constexpr uint64_t kHeap = 0x7800000000ull;
constexpr uint64_t kPage = 0x1000;

// The ASSERT macros return from this helper only, so after a failed step the calling test still
// runs on. heap_commit takes an offset into the heap, ensure_heap_committed a guest address; both
// cover the same bytes.
void make_heap(uint64_t bytes = 0x1000000) {
    ASSERT_TRUE(heap_create(bytes));
    ASSERT_TRUE(heap_commit(0, bytes));
    ASSERT_TRUE(ensure_heap_committed(kHeap, bytes));
}

using hooktest::maps_perms;

// One bit per page, 64 to a word: page 70 is bit 6 of word 1. Nothing bounds p, so it must stay
// below the region's page count.
bool bit(const std::unique_ptr<std::atomic<uint64_t>[]>& map, uint64_t p) {
    return (map[p >> 6].load() >> (p & 63)) & 1;
}

void poke(uint64_t address, uint8_t value) {
    *reinterpret_cast<volatile uint8_t*>(address) = value;
}

} // namespace

TEST(WriteWatch, RegionsLiveInTheHeapOnly) {
    EXPECT_EQ(watch_writes(kHeap, 0x1000, "early"), nullptr); // no heap yet
    make_heap();
    // Bytes 0x5234 to 0x7233 touch three pages: the start rounds down to 0x5000 and the end up to
    // 0x8000.
    WatchRegion* r = watch_writes(kHeap + 0x5234, 0x2000, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->base, kHeap + 0x5000);
    EXPECT_EQ(r->pages, 3u);
    EXPECT_STREQ(r->owner, "unspecified");
    EXPECT_EQ(watch_writes(kHeap, 0, "x"), nullptr);
    EXPECT_EQ(watch_writes(kHeap - 0x1000, 0x2000, "x"), nullptr);
    EXPECT_EQ(watch_writes(kHeap + 0xFFF000, 0x2000, "x"), nullptr); // runs past the heap's end
    EXPECT_EQ(watch_stats().live_regions, 1u);
}

TEST(WriteWatch, AWriteOpensItsArmedPage) {
    make_heap();
    WatchRegion* r = watch_writes(kHeap + 0x10000, 4 * kPage, "pool");
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(ww_arm_pages(r, 2, 3)); // past the end
    EXPECT_FALSE(ww_arm_pages(r, 0, 0));
    ASSERT_TRUE(ww_arm_pages(r, 0, 4));
    EXPECT_EQ(maps_perms(r->base + kPage), "r--");
    uint64_t faults = platform::faults_dispatched();
    // The store hits a read-only page, the handler opens it, and the store is then repeated, which
    // is why the value is there after exactly one fault.
    poke(r->base + kPage + 7, 0x5A);
    EXPECT_EQ(platform::faults_dispatched(), faults + 1);
    EXPECT_EQ(*reinterpret_cast<uint8_t*>(r->base + kPage + 7), 0x5A);
    EXPECT_EQ(maps_perms(r->base + kPage), "rw-");
    EXPECT_EQ(maps_perms(r->base), "r--");
    EXPECT_TRUE(bit(r->written, 1));
    EXPECT_FALSE(bit(r->armed, 1));
    EXPECT_FALSE(bit(r->valid, 1));
    EXPECT_TRUE(bit(r->armed, 0) && bit(r->valid, 0) && !bit(r->written, 0));
    EXPECT_EQ(r->written_flag.load(), 1);
    EXPECT_EQ(watch_stats().opened_faults, 1u);
}

TEST(WriteWatch, ArmingWaitsForRuntimeWritesAndChangesNothing) {
    make_heap();
    WatchRegion* r = watch_writes(kHeap, 8 * kPage, "pool");
    ASSERT_NE(r, nullptr);
    {
        // Bytes 100 to 115 of page 3 keep that one page busy, which is enough to refuse the whole
        // range 0 to 7. A refusal is all or nothing: pages 0 to 2 are not armed either.
        HostWriteScope write(kHeap + 3 * kPage + 100, 16);
        EXPECT_FALSE(ww_arm_pages(r, 0, 8));
        EXPECT_FALSE(any_bit_in_range(r->armed.get(), 0, 8));
        EXPECT_EQ(maps_perms(kHeap), "rw-");
        EXPECT_TRUE(ww_arm_pages(r, 4, 4)); // the rest of the region is clear
    }
    EXPECT_TRUE(ww_arm_pages(r, 0, 4));
    // A second region may not arm pages the first has armed.
    WatchRegion* other = watch_writes(kHeap + 2 * kPage, 2 * kPage, "other");
    // Regions may overlap; it is the arming that is refused, because page 0 of this one is page 2
    // of the first.
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(ww_arm_pages(other, 0, 2));
}

TEST(WriteWatch, HostWritesOpenArmedPagesWithoutAFault) {
    make_heap();
    WatchRegion* r = watch_writes(kHeap + 0x20000, 16 * kPage, "pool");
    ASSERT_TRUE(ww_arm_pages(r, 0, 16));
    uint64_t faults = platform::faults_dispatched();
    int slot = -1;
    // Five pages of bytes starting 10 bytes into page 3 end at byte 9 of page 8, so six pages are
    // opened. That happens here, before the memset, and the slot filled in must go back to
    // end_host_write.
    begin_host_write(&slot, r->base + 3 * kPage + 10, 5 * kPage);
    std::memset(reinterpret_cast<void*>(r->base + 3 * kPage + 10), 0x11, 5 * kPage);
    end_host_write(slot);
    EXPECT_EQ(platform::faults_dispatched(), faults);
    for (uint64_t p = 0; p < 16; ++p)
        EXPECT_EQ(bit(r->written, p), p >= 3 && p <= 8) << p;
}

TEST(WriteWatch, EightThreadsWritingArmedPagesLoseNothing) {
    make_heap();
    constexpr uint64_t kPages = 256;
    WatchRegion* r = watch_writes(kHeap + 0x100000, kPages * kPage, "pool");
    ASSERT_TRUE(ww_arm_pages(r, 0, kPages));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([r, t] {
            // Comes before the thread's first store, as the fault handler runs on the thread that
            // faults.
            platform::ensure_fault_stack();
            // Every thread writes its own 512-byte slice of every page, in its own order, so
            // that many threads fault on the same page together.
            for (uint64_t i = 0; i < kPages; ++i) {
                // 37 is odd and so shares no factor with 256, which makes i * 37 visit each page
                // exactly once; t * 11 only shifts the start. Thread 1 goes 11, 48, 85.
                uint64_t p = (i * 37 + static_cast<uint64_t>(t) * 11) % kPages;
                auto* slice = reinterpret_cast<volatile uint8_t*>(r->base + p * kPage + t * 512);
                for (int b = 0; b < 512; ++b)
                    slice[b] = static_cast<uint8_t>(t * 31 + p);
            }
        });
    for (std::thread& t : threads)
        t.join();
    for (uint64_t p = 0; p < kPages; ++p) {
        ASSERT_TRUE(bit(r->written, p)) << p;
        ASSERT_FALSE(bit(r->armed, p)) << p;
        // Eight slices of 512 bytes fill the 4096-byte page, so each byte has exactly one writer.
        // Values wrap at 256: thread 2 on page 200 wrote 62 + 200 = 262, stored as 6.
        for (int t = 0; t < 8; ++t)
            for (int b = 0; b < 512; ++b)
                ASSERT_EQ(*reinterpret_cast<uint8_t*>(r->base + p * kPage + t * 512 + b),
                          static_cast<uint8_t>(t * 31 + p));
    }
}

TEST(WriteWatch, SequentialFillCoalesces) {
    struct Case {
        const char* coalesce;
        // Without coalescing each of the 64 pages costs its own fault. With it, five faults cover
        // pages 0 to 36, as the next test traces, which leaves three for the other 27.
        uint64_t most_faults, least_faults;
    } cases[] = {{"true", 8, 1}, {"false", 64, 64}};
    for (const Case& c : cases) {
        // A child process gives each case its own settings. Assertions made there would not reach
        // the parent, so the exit code carries the result: 3 or 4 for a failed set-up, 0 for
        // success, otherwise 10 plus the faults, such as 74 for 64.
        auto child = qorn_test::run_child_case(c.coalesce, [&] {
            set_setting("memory", "write_watch_coalesce", c.coalesce);
            if (!heap_create(0x1000000) || !heap_commit(0, 0x1000000) ||
                !ensure_heap_committed(kHeap, 0x1000000))
                _exit(3);
            WatchRegion* r = watch_writes(kHeap + 0x200000, 64 * kPage, "fill");
            if (!r || !ww_arm_pages(r, 0, 64)) _exit(4);
            for (uint64_t p = 0; p < 64; ++p)
                std::memset(reinterpret_cast<void*>(r->base + p * kPage), 0x42, kPage);
            uint64_t faults = watch_stats().opened_faults;
            bool all = all_bits_in_range(r->written.get(), 0, 64);
            _exit(all && faults <= c.most_faults && faults >= c.least_faults ? 0
                                                                             : 10 + static_cast<int>(faults));
        });
        EXPECT_EQ(child.code, 0) << c.coalesce << ": exit " << child.code << " (10 + faults)";
    }
}

TEST(WriteWatch, TheThirdConsecutiveFaultOpensEightAhead) {
    make_heap();
    WatchRegion* r = watch_writes(kHeap + 0x300000, 40 * kPage, "fill");
    ASSERT_TRUE(ww_arm_pages(r, 0, 40));
    for (uint64_t p = 0; p < 3; ++p)
        poke(r->base + p * kPage, 1);
    for (uint64_t p = 0; p < 40; ++p)
        EXPECT_EQ(bit(r->armed, p), p >= 11) << p; // 3..10 opened ahead
    EXPECT_EQ(watch_stats().opened_faults, 3u);
    EXPECT_EQ(watch_stats().opened_ahead, 8u);
    // Page 11 is the first one still armed, and the run goes on there although 3 to 10 never
    // faulted.
    poke(r->base + 11 * kPage, 1); // fourth in the run: 8 more (12..19)
    poke(r->base + 20 * kPage, 1); // fifth: 16 more (21..36)
    for (uint64_t p = 0; p < 40; ++p)
        EXPECT_EQ(bit(r->armed, p), p >= 37) << p;
    EXPECT_EQ(watch_stats().opened_faults, 5u);
}

namespace {
// Never set back to zero, so the tests expecting 1 and 2 calls each need a process of their own.
std::atomic<int> g_callbacks{0};
std::atomic<uint64_t> g_callback_page{0};
void fetch_back(uint64_t page) {
    g_callbacks.fetch_add(1);
    g_callback_page.store(page);
}
} // namespace

TEST(WriteWatch, GuardPageReadCallsBackOnceAndStaysArmed) {
    make_heap();
    set_write_fault_callback(fetch_back);
    WatchRegion* r = watch_writes(kHeap + 0x400000, 4 * kPage, "compute");
    reinterpret_cast<uint64_t*>(r->base + 2 * kPage)[1] = 0x77; // before arming: armed pages are read-only
    ASSERT_TRUE(ww_arm_pages(r, 0, 4));
    ASSERT_TRUE(guard_pages(r, 2, 1));
    EXPECT_EQ(maps_perms(r->base + 2 * kPage), "---");
    EXPECT_TRUE(page_is_guarded(r->base + 2 * kPage + 5));
    EXPECT_FALSE(page_is_guarded(r->base + kPage));
    // This read faults, the callback runs, and the page drops back to read-only rather than
    // writable, so that the next write is still noticed. The 0x77 stored earlier survives the
    // protection changes.
    EXPECT_EQ(*reinterpret_cast<volatile uint64_t*>(r->base + 2 * kPage + 8), 0x77u);
    EXPECT_EQ(g_callbacks.load(), 1);
    EXPECT_EQ(g_callback_page.load(), r->base + 2 * kPage);
    EXPECT_EQ(maps_perms(r->base + 2 * kPage), "r--");
    EXPECT_TRUE(bit(r->armed, 2));
    EXPECT_FALSE(bit(r->guard, 2));
    // A second read does not fault; a write then opens the page as usual.
    EXPECT_EQ(*reinterpret_cast<volatile uint64_t*>(r->base + 2 * kPage + 16), 0u);
    poke(r->base + 2 * kPage, 9);
    EXPECT_EQ(g_callbacks.load(), 1);
    EXPECT_EQ(watch_stats().guard_faults, 1u);
    EXPECT_TRUE(bit(r->written, 2));
}

TEST(WriteWatch, HostWriteOverAGuardPageCallsBackFirst) {
    make_heap();
    set_write_fault_callback(fetch_back);
    WatchRegion* r = watch_writes(kHeap + 0x500000, 2 * kPage, "compute");
    ASSERT_TRUE(ww_arm_pages(r, 0, 2));
    ASSERT_TRUE(guard_pages(r, 0, 2));
    uint64_t faults = platform::faults_dispatched();
    {
        // Announcing the write runs the callback once for each of the two guarded pages, before
        // the memset replaces their contents.
        HostWriteScope write(r->base, 2 * kPage);
        std::memset(reinterpret_cast<void*>(r->base), 3, 2 * kPage);
    }
    EXPECT_EQ(platform::faults_dispatched(), faults);
    EXPECT_EQ(g_callbacks.load(), 2);
    EXPECT_TRUE(all_bits_in_range(r->written.get(), 0, 2));
}

TEST(WriteWatch, ReleasedRegionsLeaveRetiredPagesAndCrashLines) {
    make_heap();
    WatchRegion* r = watch_writes(kHeap + 0x600000, 4 * kPage, "mirror");
    ASSERT_TRUE(ww_arm_pages(r, 1, 2));
    std::string text = describe_write_watch(kHeap + 0x601010);
    EXPECT_EQ(text,
              "  write-watch owner=mirror base=0x7800600000 pages=4 page=1 prot=1 valid=1 guard=0 ban=0 "
              "releasing=0\n");
    release_watch_region(r);
    // Release has to give write access back, because no region is left to answer a fault here.
    // Pages 1 and 2 were armed and leave a retired entry; page 0 never was and leaves none.
    EXPECT_EQ(maps_perms(kHeap + 0x601000), "rw-");
    EXPECT_EQ(describe_write_watch(kHeap + 0x601010),
              "  write-watch owner=none\n  write-watch retired-page history=1\n");
    EXPECT_EQ(describe_write_watch(kHeap + 0x600010), "  write-watch owner=none\n");
    poke(kHeap + 0x601000, 1);
    EXPECT_EQ(watch_stats().live_regions, 0u);
}

TEST(WriteWatch, WritesOutsideEveryRegionAreNotTaken) {
    hooktest::LogCapture log;
    make_heap();
    WatchRegion* r = watch_writes(kHeap + 0x700000, 2 * kPage, "pool");
    ASSERT_TRUE(ww_arm_pages(r, 0, 2));
    ASSERT_TRUE(platform::vmem_protect(kHeap + 0x800000, kPage, platform::PageProt::read));
    // The page was made read-only without the watch, and the handler must leave such a fault alone
    // even with an armed region in the same heap. The signal ends the process, hence the child.
    auto child = qorn_test::run_child_case("poke", [&] { poke(kHeap + 0x800000, 1); });
    EXPECT_EQ(child.signal, SIGSEGV);
}
