// The guest address space: fixed regions, named reservations, the kernel allocator, commit and
// decommit, the application memory size and the give-back of the unmapped-access granules.
#include "memory_support.h"

#include "core/config.h"
#include "core/metrics.h"
#include "guest/address_space.h"
#include "guest/heap.h"
#include "guest/memory_regions.h"
#include "support/gauges.h"

#include <gtest/gtest.h>

using namespace zelk::mem;
using memtest::LogCapture;
using memtest::maps_prot;

namespace {

using qorn_test::gauge;

// Matches the start address alone; an address in the middle of a reservation gives false.
bool reserved(uint64_t address) {
    for (const ReservationInfo& r : snapshot_reservations())
        if (r.address == address) return true;
    return false;
}

TEST(MemAddressSpace, InitReservesTheStackAndKernelRegionsAtTheirAddresses) {
    LogCapture log;
    ASSERT_TRUE(init_memory(0, true));
    // Each region is 4 GiB of reserved space with no access. The checks below add that the page
    // under the stack region is unmapped, which maps_prot reports as an empty string, and that the
    // gauge shows 2 * 0x100000000 bytes.
    for (uint64_t base : {kStackRegionBase, kKernelRegionBase}) {
        EXPECT_EQ(maps_prot(base), "---");
        EXPECT_TRUE(memtest::maps_cover(base, base + 0x100000000ull));
    }
    EXPECT_EQ(maps_prot(kStackRegionBase - 0x1000), "");
    EXPECT_EQ(gauge("mem.fixed_regions"), 2);
    EXPECT_EQ(gauge("mem.fixed_bytes"), 0x200000000);
    EXPECT_EQ(default_heap_size(), 6ull << 30);
    EXPECT_TRUE(log.has("init: stack 7c00000000 (+100000000), kernel 7e00000000 (+100000000), "
                        "default heap 6144 MiB, regions reserved"));
    // The whole log is compared, so any further line from the second call would fail the test.
    std::string before = log.text();
    EXPECT_TRUE(init_memory(0, true));
    EXPECT_EQ(log.text(), before) << "a second set-up neither reserves nor logs";
}

// The guest's part of the address space as the system itself reports it (/proc/self/maps here,
// VirtualQuery's walk on Windows): after set-up and a heap with one committed block, the range
// from the images to the kernel region holds the heap, the stack and the kernel regions, all
// reserved with no access except the touched block, and nothing of anyone else.
TEST(MemAddressSpace, TheSystemSeesTheGuestLayout) {
    LogCapture log;
    ASSERT_TRUE(init_memory(0, true));
    ASSERT_TRUE(heap_create(64ull << 20));
    // 16 of the heap's 64 MiB are committed. The write that follows, at offset 0x201000, falls
    // into the second 2 MiB block, from 0x200000 to 0x400000.
    ASSERT_TRUE(heap_commit(0, 16ull << 20));
    *reinterpret_cast<volatile uint8_t*>(kHeapRegionBase + 0x201000) = 1;
    struct Run {
        uint64_t begin, end;
        const char* prot;
    };
    const uint64_t heap = kHeapRegionBase;
    // With lazy commit (not under Wine) only the touched 2 MiB block is backed.
    std::vector<Run> expected;
    // With lazy commit the other committed blocks still show no access until they are touched.
    // Without it the whole 16 MiB is writable at once, and the touch changes nothing visible.
    if (heap_lazy_commit())
        expected = {{heap, heap + 0x200000, "---"},
                    {heap + 0x200000, heap + 0x400000, "rw-"},
                    {heap + 0x400000, heap + (64ull << 20), "---"}};
    else
        expected = {{heap, heap + (16ull << 20), "rw-"}, {heap + (16ull << 20), heap + (64ull << 20), "---"}};
    expected.push_back({kStackRegionBase, kStackRegionBase + kStackRegionSize, "---"});
    expected.push_back({kKernelRegionBase, kKernelRegionBase + kKernelRegionSize, "---"});
    // The first and last page of a run are checked for protection, and maps_cover checks that
    // there is no hole between them.
    for (const Run& r : expected) {
        EXPECT_EQ(maps_prot(r.begin), r.prot) << std::hex << r.begin;
        EXPECT_EQ(maps_prot(r.end - 0x1000), r.prot) << std::hex << r.end;
        EXPECT_TRUE(memtest::maps_cover(r.begin, r.end)) << std::hex << r.begin;
    }
    // Mappings wholly outside the guest range are skipped. The rest must each lie within a single
    // expected run, so one that straddles two runs fails as well as a foreign one.
    for (const memtest::MapsEntry& e : memtest::read_maps()) {
        if (e.end <= kImagesBase || e.begin >= kKernelRegionBase + kKernelRegionSize) continue;
        bool inside = false;
        for (const Run& r : expected)
            inside = inside || (e.begin >= r.begin && e.end <= r.end);
        EXPECT_TRUE(inside) << "someone else's mapping at " << std::hex << e.begin << "-" << e.end << " "
                            << e.perms;
    }
}

TEST(MemAddressSpace, InitThatCannotReserveTheKernelRegionUndoesTheStackAndCanRetry) {
    LogCapture log;
    // A mapping 256 MiB into the kernel region makes its reservation fail after the stack region
    // has been taken, which is the order the undo needs.
    void* squatter = memtest::squat(kKernelRegionBase + 0x10000000);
    ASSERT_NE(squatter, nullptr);
    EXPECT_FALSE(init_memory(0, true));
    EXPECT_TRUE(log.has("init failed: the kernel region could not be reserved"));
    EXPECT_EQ(maps_prot(kStackRegionBase), "") << "the stack region is given back";
    EXPECT_FALSE(memory_initialised());
    memtest::unsquat(squatter);
    EXPECT_TRUE(init_memory(0, true));
}

// A null value leaves the setting unset, so the default follows the console model.
struct HeapGbCase {
    const char* value;
    bool newer_model;
    uint64_t expected_gb;
    bool warns;
};

class MemHeapGb : public testing::TestWithParam<HeapGbCase> {};

TEST_P(MemHeapGb, SetsTheDefaultHeapSize) {
    const HeapGbCase& c = GetParam();
    LogCapture log;
    if (c.value) zelk::set_setting("memory", "heap_gb", c.value);
    // Both the setting and the title facts have to be in place before init_memory, which settles
    // the default heap size. An out-of-range value gives 6 GiB even for the newer model, where an
    // unset one gives 12, and 1024 is the largest value accepted here.
    set_memory_title_facts(MemoryTitleFacts{c.newer_model, 0});
    ASSERT_TRUE(init_memory(0, false));
    EXPECT_EQ(default_heap_size(), c.expected_gb << 30);
    EXPECT_EQ(log.has("is out of range: using 6"), c.warns);
    EXPECT_TRUE(log.has("regions skipped"));
}

INSTANTIATE_TEST_SUITE_P(Values, MemHeapGb,
                         testing::Values(HeapGbCase{nullptr, false, 6, false},
                                         HeapGbCase{nullptr, true, 12, false}, HeapGbCase{"0", true, 6, true},
                                         HeapGbCase{"1025", false, 6, true},
                                         HeapGbCase{"1024", false, 1024, false}));

TEST(MemAddressSpace, ReserveFixedRefusesBadRangesAndNeverPlacesElsewhere) {
    LogCapture log;
    // The third case starts inside the user address space, but 0x7FFFFFFF0000 + 0x20000 ends at
    // 0x800000010000, past its end.
    struct Bad {
        uint64_t address, size;
    } cases[] = {
        {kStackRegionBase + 0x1000, 0x10000}, // 4 KiB aligned only
        {0x5000000000ull, 0},                 // empty
        {0x7FFFFFFF0000ull, 0x20000},         // ends past the user address space
        {0x800000000000ull, 0x10000},         // starts there
    };
    for (const Bad& b : cases) {
        EXPECT_FALSE(reserve_fixed(b.address, b.size, "bad"));
        EXPECT_EQ(maps_prot(b.address), "");
    }
    // Counting the message proves that each of the four refusals was logged, which a single search
    // could not show.
    std::string text = log.text();
    size_t count = 0;
    for (size_t at = 0; (at = text.find("address must be 64 KiB aligned and inside the user "
                                        "address space",
                                        at)) != std::string::npos;
         ++at)
        ++count;
    EXPECT_EQ(count, 4u);
    EXPECT_TRUE(snapshot_reservations().empty());

    // The size is rounded up to whole pages, so 0x1001 becomes 0x2000 and the third page stays
    // unmapped.
    ASSERT_TRUE(reserve_fixed(0x5000000000ull, 0x1001, "small"));
    EXPECT_TRUE(log.has("reserved 5000000000 (+2000) small"));
    ASSERT_EQ(snapshot_reservations().size(), 1u);
    EXPECT_EQ(snapshot_reservations()[0].size, 0x2000u);
    EXPECT_EQ(maps_prot(0x5000001000ull), "---");
    EXPECT_EQ(maps_prot(0x5000002000ull), "");

    // The first two pages are taken and the rest of the range is free. The request must fail as a
    // whole and leave that free part unmapped.
    EXPECT_FALSE(reserve_fixed(0x5000000000ull, 0x10000, "again"));
    EXPECT_TRUE(log.has("reserve 5000000000 (+10000) again: VirtualAlloc failed"));
    EXPECT_EQ(maps_prot(0x5000002000ull), "") << "a taken range is refused, not moved";

    // A reservation is released by its exact start. An address inside it is refused, and the
    // reservation stays.
    EXPECT_FALSE(release_reservation(0x5000001000ull));
    EXPECT_TRUE(log.has("release 5000001000: no reservation of this module starts there"));
    EXPECT_TRUE(reserved(0x5000000000ull));
    EXPECT_TRUE(release_reservation(0x5000000000ull));
    EXPECT_EQ(maps_prot(0x5000000000ull), "");
}

TEST(MemAddressSpace, KernelAllocatorAlignsRefusesAndRunsOut) {
    LogCapture log;
    ASSERT_TRUE(init_memory(0, true));
    // A size of 0 takes one page and 5000 bytes take two. An alignment of 0 means page alignment.
    // The last size is one byte more than the 4 GiB region and is refused without a log line.
    struct Step {
        uint64_t size, alignment;
        bool ok;
        uint64_t bump_after; // relative to the address returned
        const char* message; // expected in the log when refused, or null for silence
    } steps[] = {
        {0, 0, true, 0x1000, nullptr},
        {5000, 0x10000, true, 0x2000, nullptr},
        {0x1000, 0x3000, false, 0, "alloc_kernel: alignment 3000 is not a power of two"},
        {0x100000001ull, 0, false, 0, nullptr},
    };
    for (const Step& s : steps) {
        // A refused request must leave the bump pointer where it was. After a success the pointer
        // is compared with the returned address, not with this value, because aligning may skip
        // bytes first.
        uint64_t before = kernel_bump_pointer();
        uint64_t got = alloc_kernel(s.size, s.alignment);
        if (s.ok) {
            ASSERT_NE(got, 0u);
            uint64_t align = s.alignment ? s.alignment : 0x1000;
            EXPECT_EQ(got % align, 0u);
            EXPECT_EQ(kernel_bump_pointer(), got + s.bump_after);
            EXPECT_EQ(maps_prot(got), "rw-");
            EXPECT_EQ(*reinterpret_cast<volatile uint64_t*>(got), 0u);
        } else {
            EXPECT_EQ(got, 0u);
            EXPECT_EQ(kernel_bump_pointer(), before);
            if (s.message) {
                EXPECT_TRUE(log.has(s.message)) << s.message;
            }
        }
    }
    EXPECT_FALSE(log.has("exhausted"));
    // Asking for exactly what remains must succeed, so the limit is inclusive. After that even a
    // request for 0 bytes needs a page and fails, this time with the exhausted message.
    uint64_t rest = kKernelRegionBase + kKernelRegionSize - kernel_bump_pointer();
    ASSERT_NE(alloc_kernel(rest, 0), 0u);
    EXPECT_EQ(alloc_kernel(0, 0), 0u);
    EXPECT_TRUE(log.has("alloc_kernel: kernel region exhausted (100000000 used of 100000000)"));
}

TEST(MemAddressSpace, CommitAndDecommitCoverTouchedPagesAndReadZerosAfterwards) {
    ASSERT_TRUE(init_memory(0, true));
    uint64_t a = kStackRegionBase;
    EXPECT_TRUE(commit_range(a, 0, kProtReadWrite));
    EXPECT_EQ(maps_prot(a), "---") << "an empty range makes no system call";
    // Two bytes from offset 0xFFF are the last byte of page 0 and the first byte of page 1, so
    // both pages are committed and page 2 is not.
    ASSERT_TRUE(commit_range(a + 0xFFF, 2, kProtReadWrite)); // touches two pages
    EXPECT_EQ(maps_prot(a), "rw-");
    EXPECT_EQ(maps_prot(a + 0x1000), "rw-");
    EXPECT_EQ(maps_prot(a + 0x2000), "---");
    *reinterpret_cast<volatile uint32_t*>(a + 0x1000) = 0xDEADBEEF;
    ASSERT_TRUE(decommit_range(a, 0x2000));
    EXPECT_EQ(maps_prot(a + 0x1000), "---");
    // The page held 0xDEADBEEF before the decommit. Committing it again with another protection
    // must show zeros, not the old contents.
    ASSERT_TRUE(commit_range(a + 0x1000, 0x1000, kProtExecRead));
    EXPECT_EQ(maps_prot(a + 0x1000), "r-x");
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(a + 0x1000), 0u);
    EXPECT_FALSE(commit_range(0x5100000000ull, 0x1000, kProtRead)) << "outside any reservation";
    // The range starts in the last user page and ends at 0x800000001000, past the user address
    // space.
    EXPECT_FALSE(commit_range(0x7FFFFFFFF000ull, 0x2000, kProtRead));
}

// The steps go from the weakest source to the strongest: the console model, then a nonzero size in
// the title facts, then the setting, where 4096 MiB is 0x100000000. The setting comes last because
// it would hide the others.
TEST(MemAddressSpace, ApplicationMemorySizeFollowsSettingAndConsoleModel) {
    set_memory_title_facts(MemoryTitleFacts{false, 0});
    EXPECT_EQ(app_memory_size(), 0xCD500000ull);
    set_memory_title_facts(MemoryTitleFacts{true, 0});
    EXPECT_EQ(app_memory_size(), 0x2A0000000ull);
    set_memory_title_facts(MemoryTitleFacts{true, 0x180000000ull});
    EXPECT_EQ(app_memory_size(), 0x180000000ull);
    zelk::set_setting("memory", "app_memory_mb", "4096");
    EXPECT_EQ(app_memory_size(), 0x100000000ull);
}

TEST(MemAddressSpace, UserExceptionPageIsKeptWhileMapped) {
    uint64_t page = user_exception_page();
    ASSERT_NE(page, 0u);
    EXPECT_EQ(page & 0xFFF, 0u);
    EXPECT_EQ(user_exception_page(), page);
    // Once its page is no longer committed, the cached address must be dropped and a page at
    // another address returned.
    ASSERT_TRUE(decommit_range(page, 0x1000));
    uint64_t fresh = user_exception_page();
    EXPECT_NE(fresh, 0u);
    EXPECT_NE(fresh, page);
}

// Marks a 64 KiB granule in two bitmaps of 64-bit words. 0x20030000 has index 0x2003, which is
// word 128, bit 3. The mapping itself is left to the caller.
void set_held(uint64_t granule) {
    uint64_t index = granule >> 16;
    unmapped_granules().held[index >> 6].fetch_or(1ull << (index & 63));
    unmapped_granules().claimed[index >> 6].fetch_or(1ull << (index & 63));
}

// The shift binds tighter than the &, so the granule's bit is moved down to bit 0 and then
// isolated.
bool held(uint64_t granule) {
    uint64_t index = granule >> 16;
    return unmapped_granules().held[index >> 6].load() >> (index & 63) & 1;
}

TEST(MemAddressSpace, ReservationsGiveBackTheUnmappedAccessGranulesTheyCover) {
    LogCapture log;
    // Two granules as the unmapped-access handler would hold them: one reserved at set-up,
    // one mapped with zeros and logged.
    constexpr uint64_t kKept = 0x20000000, kMapped = 0x20030000;
    ASSERT_TRUE(zelk::platform::vmem_reserve(kKept, 0x10000));
    set_held(kKept);
    ASSERT_TRUE(zelk::platform::vmem_reserve(kMapped, 0x10000));
    ASSERT_TRUE(zelk::platform::vmem_commit(kMapped, 0x10000, zelk::platform::PageProt::read_write));
    set_held(kMapped);
    // The log entry and the mapped count are filled in for kMapped alone, which decides which
    // granule gets a line when it is given back.
    unmapped_granules().log[0].granule.store(kMapped);
    unmapped_granules().mapped.store(1);
    unmapped_granules().writes[kKept >> 16].store(5);

    ASSERT_TRUE(reserve_fixed(0x5000000000ull, 0x10000, "high")); // above 4 GiB: untouched
    EXPECT_TRUE(held(kKept));

    // The range runs from 0x20000000 to 0x20040000 and covers both granules. Both are already
    // reserved, so the reservation can succeed only after they have been released.
    ASSERT_TRUE(reserve_fixed(kKept, 0x40000, "guest"));
    EXPECT_FALSE(held(kKept));
    EXPECT_FALSE(held(kMapped));
    EXPECT_EQ(unmapped_granules().writes[kKept >> 16].load(), 0u);
    EXPECT_EQ(unmapped_granules().log[0].granule.load(), 0u);
    EXPECT_TRUE(log.has("the zeroed granule at 0x20030000 given back"));
    EXPECT_FALSE(log.has("0x20000000 given back")) << "only logged granules get the line";
    EXPECT_EQ(maps_prot(kMapped), "---") << "the new reservation, not the zeroed granule";
}

// A lookup returns the greatest start at or below the address: 0x4FFF gives 0x2000, and an address
// under the first start gives 0.
TEST(MemAddressSpace, LiftedStartSnapshotIsSwappedWhole) {
    EXPECT_EQ(lifted_start_before(0x1000), 0u);
    set_lifted_starts_source([] { return LiftedStarts{0x1000, 0x2000, 0x5000}; });
    LiftedStarts* first = build_lifted_starts();
    EXPECT_EQ(publish_lifted_starts(first), nullptr);
    EXPECT_EQ(lifted_start_before(0xFFF), 0u);
    EXPECT_EQ(lifted_start_before(0x1000), 0x1000u);
    EXPECT_EQ(lifted_start_before(0x4FFF), 0x2000u);
    EXPECT_EQ(lifted_start_before(0x9000), 0x5000u);
    // Publishing hands back the previous snapshot, and the caller then owns it. It is deleted only
    // after the swap, when lookups already use the new, empty one.
    EXPECT_EQ(publish_lifted_starts(new LiftedStarts()), first);
    delete first;
    EXPECT_EQ(lifted_start_before(0x9000), 0u);
}

} // namespace
