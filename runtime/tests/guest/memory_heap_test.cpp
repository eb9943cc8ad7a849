// The guest heap: a memory file at 0x7800000000 whose pages are committed in 2 MiB blocks at
// their first touch, with the page table kept in step; residency is checked with mincore (the
// working set on Windows). The lazy-commit cases skip where the system cannot keep reserved
// section pages inaccessible (Wine); the choice of heap under Wine has its own rows.
#include "memory_support.h"

#include "core/config.h"
#include "core/metrics.h"
#include "guest/address_space.h"
#include "guest/heap.h"
#include "guest/memory_regions.h"
#include "platform/faults.h"
#include "platform/processor.h"
#include "platform/vmem.h"
#include "support/gauges.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zelk::mem;
using memtest::LogCapture;
using memtest::maps_prot;

namespace {

// heap_commit, heap_decommit and page_class take offsets from this base, while touch, peek,
// maps_prot and guest_range_mapped take full addresses.
constexpr uint64_t kHeap = kHeapRegionBase;
constexpr uint64_t kMiB = 1ull << 20;

using qorn_test::gauge;

// The volatile store must reach memory even when nothing reads it back: the store itself is what
// faults on a lazy page and gets its block committed.
void touch(uint64_t address, uint8_t value = 1) {
    *reinterpret_cast<volatile uint8_t*>(address) = value;
}
// Volatile makes the load real, so a test sees what the page holds now and not a value the
// compiler remembers from the last touch.
uint8_t peek(uint64_t address) {
    return *reinterpret_cast<volatile uint8_t*>(address);
}

// Turns a heap offset into a page index (0x201000 becomes 0x201) and reads the table under the
// heap lock. The mutex is not recursive, so a caller must not hold it already.
uint8_t page_class(uint64_t offset) {
    std::lock_guard<std::mutex> lock(heap_mutex());
    return heap_page_class(offset / 0x1000);
}

TEST(MemHeap, FirstTouchCommitsExactlyItsTwoMegabyteBlock) {
    if (std::string why = memtest::lazy_commit_unavailable(); !why.empty()) GTEST_SKIP() << why;
    LogCapture log;
    ASSERT_TRUE(heap_create(64 * kMiB));
    ASSERT_TRUE(heap_commit(0, 16 * kMiB));
    // Offset 0x201000 is the second page of the second block, 0x200000 to 0x3FFFFF. Touching
    // neither the first block nor the first page of a block shows that the commit is rounded down
    // to the block start.
    EXPECT_EQ(page_class(0x201000), kClassLazy);
    EXPECT_EQ(maps_prot(kHeap), "---") << "lazy pages stay inaccessible until touched";
    EXPECT_TRUE(guest_range_mapped(kHeap, 16 * kMiB)) << "lazy pages count as mapped";

    touch(kHeap + 0x201000, 0xAB);
    EXPECT_EQ(peek(kHeap + 0x201000), 0xAB);
    std::vector<bool> res = memtest::resident(kHeap, kHeap + 16 * kMiB);
    ASSERT_EQ(res.size(), 4096u);
    // The 16 MiB make 4096 pages of 4 KiB. The touched block covers pages 0x200 to 0x3FF, and
    // neither neighbour may have become resident.
    for (size_t p = 0; p < res.size(); ++p)
        ASSERT_EQ(res[p], p >= 0x200 && p < 0x400) << "page " << p;
    // The first and last page of the block must be open, and the first page after it still closed.
    EXPECT_EQ(maps_prot(kHeap + 0x200000), "rw-");
    EXPECT_EQ(maps_prot(kHeap + 0x3FF000), "rw-");
    EXPECT_EQ(maps_prot(kHeap + 0x400000), "---");
    // One fault although the page was written and then read: the first access commits the block,
    // so the later ones no longer fault.
    EXPECT_EQ(gauge("mem.lazy_faults"), 1);
    EXPECT_EQ(gauge("mem.lazy_committed_mb"), 2);
    EXPECT_EQ(gauge("mem.heap_committed"), static_cast<int64_t>(2 * kMiB));
    EXPECT_EQ(gauge("mem.heap_reserved"), static_cast<int64_t>(64 * kMiB));
    EXPECT_EQ(page_class(0x3FF000), kClassReadWrite);

    // A second lazy commit, on the range behind the first, gives the heap the chance to log its
    // message again.
    ASSERT_TRUE(heap_commit(16 * kMiB, 16 * kMiB));
    std::string text = log.text();
    size_t first = text.find("pages committed at their first use ([memory] heap_lazy_commit)\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_TRUE(log.has("heap_commit [0, +1000000): pages committed at their first use"));
    // The position found lies behind the "heap_commit [" of its own line, so a search from there
    // can only meet a later line of that kind.
    EXPECT_EQ(text.find("heap_commit [", first + 1), std::string::npos) << "logged once";
}

// Threads that lose the race for a block must neither commit it again nor wipe what another thread
// has already written there.
TEST(MemHeap, EightThreadsTouchingOneBlockCommitItOnce) {
    if (std::string why = memtest::lazy_commit_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(heap_create(16 * kMiB));
    ASSERT_TRUE(heap_commit(0, 16 * kMiB));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i, &ready] {
            ready++;
            // Spins until all eight threads are running, so that their first touches fall as close
            // together as possible.
            while (ready.load() < 8) {
            }
            // The offsets run from 0x600000 to 0x615000 in steps of three pages: eight different
            // pages, all in the one block that starts at 0x600000.
            touch(kHeap + 0x600000 + static_cast<uint64_t>(i) * 0x3000, static_cast<uint8_t>(i + 1));
        });
    for (auto& t : threads)
        t.join();
    // Each thread wrote its own value, so a second commit that zeroed the block would show up as a
    // lost byte.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(peek(kHeap + 0x600000 + i * 0x3000), i + 1);
    HeapCounters c = heap_counters();
    // The losers do not count as lazy faults, whether they faulted during the commit or arrived
    // after it.
    EXPECT_EQ(c.lazy_faults, 1u);
    EXPECT_EQ(c.lazy_committed_bytes, 2 * kMiB);
    EXPECT_EQ(committed_heap_bytes(), 2 * kMiB);
}

TEST(MemHeap, LastPartialBlockCommitsOnlyUpToTheHeapEnd) {
    if (std::string why = memtest::lazy_commit_unavailable(); !why.empty()) GTEST_SKIP() << why;
    // 0x2010000 is 32 MiB plus 64 KiB, so the last block starts at 0x2000000 and has only 0x10000
    // bytes before the heap ends.
    ASSERT_TRUE(heap_create(0x2010000));
    ASSERT_TRUE(heap_commit(0, 0x2010000));
    touch(kHeap + 0x2008000);
    EXPECT_EQ(committed_heap_bytes(), 0x10000u);
    // The last page of the full block in front of the tail stays lazy, so the short commit was not
    // moved down to fill 2 MiB.
    EXPECT_EQ(page_class(0x1FFF000), kClassLazy);
}

TEST(MemHeap, CommitOutsideTheSectionIsRefused) {
    LogCapture log;
    // This must come before heap_create: the refusal under test is the one for a missing heap.
    EXPECT_FALSE(heap_commit(0, 0x1000));
    EXPECT_TRUE(log.has("heap_commit: no heap"));
    ASSERT_TRUE(heap_create(64 * kMiB));
    // One byte too many is enough for a refusal. The log prints the size in hex: 64 MiB + 1 is
    // 4000001.
    EXPECT_FALSE(heap_commit(0, 64 * kMiB + 1));
    EXPECT_TRUE(log.has("heap_commit: [0, +4000001) is outside the 64 MiB section"));
    // The start at 60 MiB is inside, but the end at 68 MiB is not, so the end has to be checked as
    // well.
    EXPECT_FALSE(heap_decommit(60 * kMiB, 8 * kMiB));
    EXPECT_TRUE(log.has("heap_decommit: [3c00000, +800000) is outside the section"));
    // An empty range succeeds and is not treated as an error.
    EXPECT_TRUE(heap_commit(0, 0));
}

TEST(MemHeap, DecommitThenGrowGivesZeroedPagesCommittedAtOnce) {
    ASSERT_TRUE(heap_create(16 * kMiB));
    ASSERT_TRUE(heap_commit(0, 8 * kMiB));
    // Without lazy commit (Wine) the whole range is committed at once.
    const bool lazy = heap_lazy_commit();
    touch(kHeap + 0x1000, 0x55); // commits block 0
    // With lazy commit the touch paid for block 0 alone, 2 MiB; without it heap_commit had already
    // paid for all 8 MiB.
    ASSERT_EQ(committed_heap_bytes(), (lazy ? 2 : 8) * kMiB);

    // Committed pages and lazy pages go back differently.
    ASSERT_TRUE(heap_decommit(0, 4 * kMiB));
    // A page that was committed becomes no-access, while a page that was still lazy returns to
    // reserved. The difference decides how the next heap_commit treats the range.
    EXPECT_EQ(page_class(0x1000), kClassNoAccess);
    EXPECT_EQ(page_class(0x200000), lazy ? kClassReserved : kClassNoAccess);
    // Lazy: the 2 MiB of block 0 were all there was, so 0 remain. At once: 8 MiB less the 4 MiB
    // given back.
    EXPECT_EQ(committed_heap_bytes(), lazy ? 0u : 4 * kMiB);
    EXPECT_EQ(maps_prot(kHeap + 0x1000), "---");
    std::vector<bool> res = memtest::resident(kHeap, kHeap + 2 * kMiB);
    ASSERT_EQ(res.size(), 512u);
    for (bool r : res)
        ASSERT_FALSE(r) << "the backing is given back, not only the access";

    // The range holds given-back pages, so it is committed at once.
    ASSERT_TRUE(heap_commit(0, 4 * kMiB));
    EXPECT_EQ(page_class(0x200000), kClassReadWrite);
    EXPECT_EQ(maps_prot(kHeap + 0x1000), "rw-");
    // Lazy: the 4 MiB just committed at once, as the upper half of the heap was never touched.
    // Otherwise the remaining 4 MiB plus these 4 MiB.
    EXPECT_EQ(committed_heap_bytes(), (lazy ? 4 : 8) * kMiB);
    // The 0x55 written before the decommit must be gone.
    EXPECT_EQ(peek(kHeap + 0x1000), 0) << "a regrown heap reads zeros";
}

// A page the table calls committed read-write but the system has inaccessible: the raced path
// resumes eight faults in a row, then passes the fault on.
std::atomic<int> g_passed_on{0};

TEST(MemHeap, RacedFaultsOnOnePageAreResumedAtMostEightTimes) {
    if (std::string why = memtest::lazy_commit_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(heap_create(16 * kMiB));
    ASSERT_TRUE(heap_commit(0, 4 * kMiB));
    touch(kHeap); // block 0 committed
    // The counter is compared as a difference, so raced faults from before this point do not
    // disturb the result.
    uint64_t raced_before = heap_counters().raced_faults;
    zelk::platform::add_fault_handler(
        false,
        [](zelk::platform::FaultInfo& info, void*) {
            // Faults at other addresses, such as real crashes, go on to the next handler and are
            // not counted here.
            if (info.address != kHeap + 0x5000) return zelk::platform::FaultAction::continue_search;
            g_passed_on++;
            // Access has to come back before the resume, or the same store would fault again at
            // once.
            memtest::os_protect(kHeap + 0x5000, 0x1000, true);
            return zelk::platform::FaultAction::resume;
        },
        nullptr);
    // Changes the protection behind the heap's back: its table still says read-write for page 5,
    // which makes the next fault look like one that another thread has just resolved.
    ASSERT_TRUE(memtest::os_protect(kHeap + 0x5000, 0x1000, false));
    // This single store faults nine times: eight are resumed by the heap, and the ninth reaches
    // the handler above, which opens the page and lets the store finish.
    touch(kHeap + 0x5000, 9);
    EXPECT_EQ(peek(kHeap + 0x5000), 9);
    EXPECT_EQ(heap_counters().raced_faults - raced_before, 8u);
    EXPECT_EQ(g_passed_on.load(), 1);
}

TEST(MemHeap, HostReadsIntoLazyPagesNeedTheCommitFirstWhateverFastQuerySays) {
    if (std::string why = memtest::lazy_commit_unavailable(); !why.empty()) GTEST_SKIP() << why;
    zelk::set_setting("memory", "fast_query", "0");
    ASSERT_TRUE(heap_create(16 * kMiB));
    ASSERT_TRUE(heap_commit(0, 8 * kMiB));
    memtest::HostPipe pipe;
    ASSERT_TRUE(pipe.ok());
    ASSERT_TRUE(pipe.put("guest", 5));
    // The system call does not fault on the inaccessible page: it fails.
    bool bad_address = false;
    // The failed read takes nothing out of the pipe, so the same five bytes are still there for
    // the second read below.
    EXPECT_EQ(pipe.read_into(kHeap + 0x300000, 5, &bad_address), -1);
    EXPECT_TRUE(bad_address);
    EXPECT_FALSE(guest_range_mapped(kHeap + 0x300000, 5)) << "without fast_query lazy pages are unmapped";
    // With fast_query off the answer is 255, the same as for a range outside the heap, and the
    // page stays lazy.
    EXPECT_EQ(try_commit_heap_range(kHeap + 0x300000, 5), 255);

    // This call commits regardless of fast_query, which is why host code has to use it before it
    // hands a guest address to the system.
    ASSERT_TRUE(ensure_heap_committed(kHeap + 0x300000, 5));
    EXPECT_EQ(pipe.read_into(kHeap + 0x300000, 5), 5);
    EXPECT_EQ(memcmp(reinterpret_cast<void*>(kHeap + 0x300000), "guest", 5), 0);
    EXPECT_TRUE(guest_range_mapped(kHeap + 0x300000, 5));
}

TEST(MemHeap, TryCommitAnswersByPageClass) {
    ASSERT_TRUE(heap_create(16 * kMiB));
    ASSERT_TRUE(heap_commit(0, 4 * kMiB));
    // The answers are 1 for pages that are usable after the call, 0 for heap pages that were not
    // promised by heap_commit, and 255 for a range that is not wholly inside the heap.
    EXPECT_EQ(try_commit_heap_range(kHeap + 0x100000, 0x2000), 1);
    EXPECT_EQ(page_class(0x100000), kClassReadWrite) << "lazy pages committed now";
    EXPECT_EQ(try_commit_heap_range(kHeap + 6 * kMiB, 0x1000), 0) << "never promised";
    // Starts inside the 16 MiB heap but ends at 17 MiB.
    EXPECT_EQ(try_commit_heap_range(kHeap + 15 * kMiB, 2 * kMiB), 255) << "beyond the heap";
    EXPECT_EQ(try_commit_heap_range(kHeap - 0x1000, 0x1000), 255);
    EXPECT_TRUE(heap_tracks_range(kHeap, kHeap + 16 * kMiB));
    // The end is exclusive: the exact heap size is tracked, one byte more is not.
    EXPECT_FALSE(heap_tracks_range(kHeap, kHeap + 16 * kMiB + 1));
}

TEST(MemHeap, AliasViewsOfTheSectionSeeTheHeapPages) {
    zelk::set_setting("memory", "heap_section", "1"); // also under Wine, whose default is private memory
    ASSERT_TRUE(heap_create(16 * kMiB));
    ASSERT_TRUE(heap_commit(0, 4 * kMiB));
    ASSERT_GE(heap_section_handle(), 0);
    // Maps the section from offset 0x200000, so alias + 0x40 and kHeap + 0x200040 are the same
    // byte of the file.
    uint64_t alias = zelk::platform::vmem_section_map(heap_section_handle(), 0x200000, 0x200000, 0);
    ASSERT_NE(alias, 0u);
    // The view needs its own commit; the commit on the heap side does not open it.
    ASSERT_TRUE(zelk::platform::vmem_commit(alias, 0x200000, zelk::platform::PageProt::read_write));
    touch(kHeap + 0x200040, 0x42);
    EXPECT_EQ(peek(alias + 0x40), 0x42);
}

// The first two fields are the inputs, the setting and the answer to the Wine question. The other
// three are what must follow: a section handle, lazy commit, and a warning about the value.
struct SectionCase {
    const char* value;
    bool wine;
    bool section;
    bool lazy;
    bool warns;
};
class MemHeapSection : public testing::TestWithParam<SectionCase> {};

TEST_P(MemHeapSection, SettingAndWineChooseSectionOrPrivateMemory) {
    const SectionCase& c = GetParam();
    LogCapture log;
    // Both inputs must be in place before heap_create, because the checks on section, laziness and
    // warning read what it chose.
    zelk::platform::set_wine_answer(c.wine);
    zelk::set_setting("memory", "heap_section", c.value);
    ASSERT_TRUE(heap_create(16 * kMiB));
    EXPECT_EQ(heap_section_handle() >= 0, c.section);
    EXPECT_EQ(heap_lazy_commit(), c.lazy);
    EXPECT_EQ(log.has("is not auto, 0 or 1: auto is used"), c.warns);
    ASSERT_TRUE(heap_commit(0, 2 * kMiB));
    if (!c.lazy) {
        EXPECT_EQ(maps_prot(kHeap + 0x1000), "rw-") << "committed at once";
    }
    touch(kHeap + 0x1000, 3);
    EXPECT_EQ(peek(kHeap + 0x1000), 3);
    if (!c.section) {
        // Under Wine the log names Wine as the reason even when the setting is 0 as well.
        EXPECT_TRUE(log.has(c.wine ? "no section (Wine)" : "no section ([memory] heap_section = 0)"))
            << log.text();
    }
}

// "TRUE" and "off" are accepted like 1 and 0, while "maybe" warns and then acts as auto. Lazy
// commit never appears without a section, and a section forced under Wine still commits at once.
INSTANTIATE_TEST_SUITE_P(Values, MemHeapSection,
                         testing::Values(SectionCase{"TRUE", false, true, true, false},
                                         SectionCase{"off", false, false, false, false},
                                         SectionCase{"0", false, false, false, false},
                                         SectionCase{"maybe", false, true, true, true},
                                         SectionCase{"auto", false, true, true, false},
                                         // Wine: private memory unless asked, never lazy.
                                         SectionCase{"auto", true, false, false, false},
                                         SectionCase{"0", true, false, false, false},
                                         SectionCase{"1", true, true, false, false}));

TEST(MemHeap, CreateRefusesSizesBeyondTheRegion) {
    LogCapture log;
    // 64 KiB above the limit, which the log gives in bytes: 12884901888 is 12 GiB.
    EXPECT_FALSE(heap_create(kHeapRegionSize + 0x10000));
    EXPECT_TRUE(log.has("exceed the heap region limit of 12884901888 bytes"));
    EXPECT_FALSE(has_heap());
    zelk::set_setting("memory", "test_ram_gb", "16");
    // The setting counts in GiB: 16 times 2^30 is 0x400000000.
    EXPECT_EQ(read_host_ram(), 0x400000000ull);
}

} // namespace
