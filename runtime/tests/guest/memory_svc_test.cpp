// The memory system calls, driven through guest contexts the way the SVC table calls them; after
// each step the QueryMemory records are compared with the kernel's /proc/self/maps.
#include "memory_support.h"

#include "core/config.h"
#include "core/metrics.h"
#include "guest/address_space.h"
#include "guest/heap.h"
#include "guest/memory_regions.h"
#include "guest/memory_svc.h"
#include "guest/shared_memory_svc.h"
#include "kernel/handle_table.h"
#include "platform/process.h"
#include "platform/vmem.h"
#include "support/gauges.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zelk::mem;
using memtest::call;
using memtest::LogCapture;
using memtest::maps_prot;
using memtest::result;

namespace {

// The log texts these tests expect spell the region bases out in hex: the heap base shows up as
// 7800000000 and the alias base plus 0x20000 as 6000020000. Moving a region means editing those
// strings too.
constexpr uint64_t kHeap = kHeapRegionBase;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kStack = kStackRegionBase;

using qorn_test::gauge;

// Mirrors the record svc_query_memory writes into guest memory, byte for byte, because query()
// fills it with a plain memcpy. Two 8-byte fields and six 4-byte ones give 40 bytes, so field
// order and widths must not change on their own.
struct Info {
    uint64_t base, size;
    uint32_t state, attribute, permission, ipc, device, pad;
};
static_assert(sizeof(Info) == kMemoryInfoSize);

// Sets up the memory layer with a 256 MiB heap reservation before each test, plus one kernel page
// that receives QueryMemory records. Tests size the guest heap themselves, so until they do, heap
// addresses count as having no heap.
class MemSvc : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(init_memory(256 * kMiB, true));
        // The page must exist before the first query(), which hands its address to the handler in
        // X0. The assertions end the setup early, and gtest then skips the test body.
        record_ = alloc_kernel(0x1000, 0);
        ASSERT_NE(record_, 0u);
    }

    // The handler returns only a result code in registers; the region itself comes back through
    // the record page. Copying it out lets a caller keep an older Info while later queries
    // overwrite the page. A failed call is reported but does not stop the test, and the copy then
    // holds whatever the page held.
    Info query(uint64_t address) {
        GuestContext ctx = call(svc_query_memory, {record_, 0, address});
        EXPECT_EQ(ctx.x[0], 0u);
        Info info;
        memcpy(&info, reinterpret_cast<void*>(record_), sizeof info);
        return info;
    }

    // The region holding address agrees with the kernel: a region the guest may read is mapped
    // with the recorded permission once touched, an inaccessible one is mapped without access.
    void expect_matches_maps(uint64_t address) {
        Info r = query(address);
        SCOPED_TRACE(testing::Message() << std::hex << "region " << r.base << "+" << r.size << " state "
                                        << r.state << " perm " << r.permission);
        // Free memory may be wholly unmapped or still reserved without access, as the heap is
        // after a shrink, so both pass. Returning here also avoids walking a free region, which
        // can span a huge address range.
        if (r.state == kStateFree) {
            std::string p = maps_prot(address);
            EXPECT_TRUE(p.empty() || p == "---") << p;
            return;
        }
        EXPECT_TRUE(memtest::maps_cover(r.base, r.base + r.size));
        // A heap page may not be committed until it is touched, and would show "---" despite its
        // recorded permission. Reading the first byte forces that commit; volatile keeps the
        // compiler from dropping the unused read.
        if (r.permission & kPermRead) (void)*reinterpret_cast<volatile uint8_t*>(r.base);
        const char* expected = r.permission == 0 ? "---" : r.permission == 1 ? "r--" : "rw-";
        // In a readable region a page still showing "---" is taken as not yet touched and skipped,
        // while any other protection must match the record. In an inaccessible region no page is
        // skipped, so each must show "---".
        for (uint64_t a = r.base; a < r.base + r.size; a += 0x1000)
            if ((r.permission & kPermRead) == 0 || maps_prot(a) != "---") {
                EXPECT_EQ(maps_prot(a), expected);
            }
        // The base page was touched above if it is readable, so it has no excuse for "---".
        // Without this check a readable region whose pages all stayed inaccessible would pass the
        // loop.
        EXPECT_EQ(maps_prot(r.base), expected);
    }

    uint64_t record_ = 0;
};

TEST_F(MemSvc, SetHeapSizeChecksGrowsShrinksAndRegrowsZeroed) {
    LogCapture log;
    EXPECT_EQ(result(svc_set_heap_size, {0, 0x200001}), kResultInvalidSize);
    EXPECT_EQ(result(svc_set_heap_size, {0, 0x120000000}), kResultOutOfMemory) << "older model: 4 GiB";
    // 0xCC000000 is 3264 MiB, below 4 GiB, yet it is refused as well, so the limit on this model
    // sits lower than the 4 GiB mark.
    EXPECT_EQ(result(svc_set_heap_size, {0, 0xCC000000}), kResultOutOfMemory);
    EXPECT_TRUE(log.has("SetHeapSize returned 0xD001 (args cc000000, 0, cd500000)"));

    // The size goes in X1. On success X0 is 0 and X1 carries the heap's base address back.
    GuestContext ctx = call(svc_set_heap_size, {0, 8 * kMiB});
    ASSERT_EQ(ctx.x[0], 0u);
    EXPECT_EQ(ctx.x[1], kHeap);
    // An address inside a page, here 0x234 bytes into the second one, must resolve to the whole
    // region around it, not to a region starting at that address.
    Info r = query(kHeap + 0x1234);
    EXPECT_EQ(r.base, kHeap);
    EXPECT_EQ(r.size, 8 * kMiB);
    EXPECT_EQ(r.state, kStateHeap);
    EXPECT_EQ(r.permission, 3u);
    expect_matches_maps(kHeap);
    EXPECT_EQ(gauge("mem.heap_bytes"), static_cast<int64_t>(8 * kMiB));

    *reinterpret_cast<volatile uint32_t*>(kHeap + 6 * kMiB) = 0x1234;
    // Taken after the write at 6 MiB, so that page is already counted. Setting the same size again
    // must then leave the number exactly as it is.
    uint64_t committed = committed_heap_bytes();
    EXPECT_EQ(result(svc_set_heap_size, {0, 8 * kMiB}), 0u) << "an unchanged size";
    EXPECT_EQ(committed_heap_bytes(), committed);

    // The cut at 4 MiB gives up the upper half, which includes the page written at 6 MiB. That
    // page is the witness for the checks below: it must lose its access, then come back without
    // its old value.
    ASSERT_EQ(result(svc_set_heap_size, {0, 4 * kMiB}), 0u);
    EXPECT_EQ(query(kHeap + 4 * kMiB).state, kStateFree);
    expect_matches_maps(kHeap + 4 * kMiB);
    EXPECT_EQ(maps_prot(kHeap + 6 * kMiB), "---");

    ASSERT_EQ(result(svc_set_heap_size, {0, 8 * kMiB}), 0u);
    // The protection has to be looked at before the value is read: the read itself could commit a
    // lazy page and hide that it was not committed by the regrow.
    EXPECT_EQ(maps_prot(kHeap + 6 * kMiB), "rw-") << "given-back pages are committed at once";
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(kHeap + 6 * kMiB), 0u) << "and read zeros";
    expect_matches_maps(kHeap);

    // Beyond the configured 256 MiB reservation the commit fails.
    EXPECT_EQ(result(svc_set_heap_size, {0, 512 * kMiB}), kResultOutOfMemory);
    // 512 MiB passes the early size checks and fails only when the pages are committed. Both
    // failures return the same code, so the log text is what tells them apart.
    EXPECT_TRUE(log.has("is outside the 256 MiB section"));
    EXPECT_TRUE(log.has("SetHeapSize (commit) returned 0xD001"));
}

TEST(MemSvcNewerModel, SetHeapSizeMayPassFourGigabytes) {
    // The title facts must be in place before init_memory, which the MemSvc fixture would already
    // have run in its SetUp; hence a plain TEST here.
    set_memory_title_facts(MemoryTitleFacts{true, 0});
    ASSERT_TRUE(init_memory(0, true));
    // A size of 0 passed to init_memory leaves the choice to the default, which is 12 GiB with
    // these facts.
    EXPECT_EQ(default_heap_size(), 12ull << 30);
    // 0x120000000 is 4.5 GiB, the very size the older model refuses in the test above.
    GuestContext ctx = call(svc_set_heap_size, {0, 0x120000000});
    EXPECT_EQ(ctx.x[0], 0u);
    EXPECT_EQ(ctx.x[1], kHeap);
    // Asks the region table directly, since without the fixture there is no record page for
    // query().
    EXPECT_EQ(query_region(kHeap).size, 0x120000000u);
}

TEST_F(MemSvc, SetMemoryPermissionChecksAndKeepsEachRegionsState) {
    LogCapture log;
    ASSERT_EQ(result(svc_set_heap_size, {0, 4 * kMiB}), 0u);
    // Rows are address, size, permission and the expected code. They cover a start off the page
    // grid, a zero size, a size of one and a half pages, a permission of 2 alone, a range whose
    // second page lies past the 4 MiB heap, and an address where nothing is mapped yet.
    struct {
        uint64_t address, size, perm;
        uint32_t code;
    } refusals[] = {
        {kHeap + 0x800, 0x1000, 1, kResultInvalidAddress},
        {kHeap, 0, 1, kResultInvalidSize},
        {kHeap, 0x1800, 1, kResultInvalidSize},
        {kHeap, 0x1000, 2, kResultInvalidPermission},
        {kHeap + 4 * kMiB - 0x1000, 0x2000, 1, kResultInvalidState}, // leaves the guest heap
        {0x5000000000ull, 0x1000, 1, kResultInvalidState},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(result(svc_set_memory_permission, {r.address, r.size, r.perm}), r.code);
    EXPECT_TRUE(log.has("SetMemoryPermission returned 0xD801 (args 7800000000, 1000, 2)"));

    // Two pages in the middle of the heap change, so the heap region must split: the query returns
    // exactly these 0x2000 bytes, and the pages before them stay a read-write region of their own.
    ASSERT_EQ(result(svc_set_memory_permission, {kHeap + 0x2000, 0x2000, 1}), 0u);
    Info r = query(kHeap + 0x2000);
    EXPECT_EQ(r.base, kHeap + 0x2000);
    EXPECT_EQ(r.size, 0x2000u);
    EXPECT_EQ(r.state, kStateHeap);
    EXPECT_EQ(r.permission, 1u);
    expect_matches_maps(kHeap + 0x2000);
    expect_matches_maps(kHeap);
    // Splits the read-only piece once more, taking all access from its first page only.
    ASSERT_EQ(result(svc_set_memory_permission, {kHeap + 0x2000, 0x1000, 0}), 0u);
    expect_matches_maps(kHeap + 0x2000);

    // A writable image range made of two regions of different states keeps both states.
    constexpr uint64_t kImage = 0x5000000000ull;
    ASSERT_TRUE(reserve_fixed(kImage, 0x4000, "image"));
    ASSERT_TRUE(commit_range(kImage, 0x4000, kProtReadWrite));
    // The recorded regions meet at offset 0x2000. The permission change below covers 0x1000 to
    // 0x3000, one page from each side, so a handler that wrote a single state over the whole range
    // would be caught.
    set_region_state(kImage, 0x2000, kStateCodeData, 3);
    set_region_state(kImage + 0x2000, 0x2000, kStateAliasCodeData, 3);
    ASSERT_EQ(result(svc_set_memory_permission, {kImage + 0x1000, 0x2000, 1}), 0u);
    EXPECT_EQ(query(kImage + 0x1000).state, kStateCodeData);
    EXPECT_EQ(query(kImage + 0x1000).permission, 1u);
    EXPECT_EQ(query(kImage + 0x2000).state, kStateAliasCodeData);
    EXPECT_EQ(query(kImage + 0x2000).permission, 1u);
    // The first page lies before the changed range and must keep read-write.
    EXPECT_EQ(query(kImage).permission, 3u);
    EXPECT_EQ(maps_prot(kImage + 0x2000), "r--");
}

TEST_F(MemSvc, SetMemoryAttributeLocksCodeRangesOnce) {
    constexpr uint64_t kImage = 0x5000000000ull;
    ASSERT_TRUE(reserve_fixed(kImage, 0x4000, "image"));
    ASSERT_TRUE(commit_range(kImage, 0x4000, kProtReadWrite));
    set_region_state(kImage, 0x4000, kStateCodeData, 3);
    // Each of the three refused calls breaks the pairing of the last two arguments in its own way:
    // 0x10 asked for with a value of 0, a value bit (0x10) absent from the third argument (0x8),
    // and a third argument with the extra bit 0x20.
    EXPECT_EQ(result(svc_set_memory_attribute, {kImage, 0x1000, 0x10, 0}), kResultInvalidCombination);
    EXPECT_EQ(result(svc_set_memory_attribute, {kImage, 0x1000, 0x8, 0x10}), kResultInvalidCombination);
    EXPECT_EQ(result(svc_set_memory_attribute, {kImage, 0x1000, 0x28, 0x8}), kResultInvalidCombination);
    EXPECT_EQ(result(svc_set_memory_attribute, {kImage, 0x1000, 0x8, 0x8}), 0u);
    EXPECT_EQ(query(kImage).attribute, 0u) << "uncached changes nothing";
    EXPECT_EQ(result(svc_set_memory_attribute, {kHeap, 0x1000, 0x10, 0x10}), kResultInvalidState);
    ASSERT_EQ(result(svc_set_memory_attribute, {kImage + 0x1000, 0x1000, 0x10, 0x10}), 0u);
    EXPECT_EQ(query(kImage).attribute, 0x10u);
    // The range takes in the page locked just above, so the whole call is refused: a page can be
    // locked only once.
    EXPECT_EQ(result(svc_set_memory_attribute, {kImage, 0x2000, 0x10, 0x10}), kResultInvalidState);
    // The locked page also refuses a permission change, while the page right after it still
    // accepts one.
    EXPECT_EQ(result(svc_set_memory_permission, {kImage + 0x1000, 0x1000, 1}), kResultInvalidState);
    EXPECT_EQ(result(svc_set_memory_permission, {kImage + 0x2000, 0x1000, 1}), 0u);
}

// Byte i is seed + 7 * i, cut to 8 bits: seed 11 gives 11, 18, 25. The pattern repeats every 256
// bytes and so starts afresh on each page, which lets holds() check a range from any page boundary
// with the same seed.
void fill(uint64_t address, uint64_t size, uint8_t seed) {
    for (uint64_t i = 0; i < size; ++i)
        reinterpret_cast<uint8_t*>(address)[i] = static_cast<uint8_t>(seed + i * 7);
}

bool holds(uint64_t address, uint64_t size, uint8_t seed) {
    for (uint64_t i = 0; i < size; ++i)
        if (reinterpret_cast<uint8_t*>(address)[i] != static_cast<uint8_t>(seed + i * 7)) return false;
    return true;
}

// The heap in a memory section (MapMemory makes an alias view) and in private memory (it
// copies).
class MemSvcHeapBacking : public MemSvc, public testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        // Must be set before MemSvc::SetUp runs init_memory. The test then compares
        // heap_section_handle() with the parameter to be sure the wanted backing is really in use.
        zelk::platform::set_env("ZELK_MEMORY_HEAP_SECTION", GetParam() ? "1" : "0");
        MemSvc::SetUp();
    }
};
INSTANTIATE_TEST_SUITE_P(Backing, MemSvcHeapBacking, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                             return i.param ? "Section" : "Private";
                         });

TEST_P(MemSvcHeapBacking, MapMemoryMovesAndUnmapRestoresInEitherOrder) {
    LogCapture log;
    ASSERT_EQ(result(svc_set_heap_size, {0, 4 * kMiB}), 0u);
    ASSERT_EQ(heap_section_handle() >= 0, GetParam());
    const uint64_t src = kHeap + 0x10000, dst = kStack + 0x100000, size = 0x3000;
    // Both rounds use the same addresses, so the second also shows that the first left source and
    // destination fit to be mapped again.
    for (bool head_first : {true, false}) {
        SCOPED_TRACE(head_first);
        fill(src, size, 11);
        ASSERT_EQ(result(svc_map_memory, {dst, src, size}), 0u);
        EXPECT_TRUE(holds(dst, size, 11));
        EXPECT_EQ(query(dst).state, kStateStack);
        EXPECT_EQ(query(src).state, kStateHeap);
        // While mapped away, the source stays heap in the record but loses all access, so the test
        // must reach the bytes through dst.
        EXPECT_EQ(query(src).permission, 0u);
        expect_matches_maps(dst);
        expect_matches_maps(src);
        EXPECT_EQ(gauge("mem.maps"), 1);
        EXPECT_EQ(gauge("mem.map_bytes"), 0x3000);
        EXPECT_EQ(result(svc_map_memory, {dst, src, size}), kResultInvalidState);
        EXPECT_TRUE(log.has("MapMemory (range) returned 0xD401")) << "the source is away";
        // The source is now a different heap range that is still accessible, which leaves the
        // occupied destination as the only ground for refusal.
        EXPECT_EQ(result(svc_map_memory, {dst, src + 0x100000, size}), kResultInvalidState);
        EXPECT_TRUE(log.has("MapMemory (destination in use) returned 0xD401"));
        // This is the middle page of three, and unmapping it would leave two separate pieces. The
        // calls below take a piece from the head or the tail, and those are accepted.
        EXPECT_EQ(result(svc_unmap_memory, {dst + 0x1000, src + 0x1000, 0x1000}), kResultInvalidState);
        EXPECT_TRUE(log.has("UnmapMemory (no such mapping) returned 0xD401"));

        reinterpret_cast<uint8_t*>(dst)[0x2FFF] = 0xEE; // the guest writes through the new home
        if (head_first) {
            ASSERT_EQ(result(svc_unmap_memory, {dst, src, 0x1000}), 0u);
            expect_matches_maps(src);
            ASSERT_EQ(result(svc_unmap_memory, {dst + 0x1000, src + 0x1000, 0x2000}), 0u);
        } else {
            ASSERT_EQ(result(svc_unmap_memory, {dst + 0x1000, src + 0x1000, 0x2000}), 0u);
            expect_matches_maps(src + 0x1000);
            ASSERT_EQ(result(svc_unmap_memory, {dst, src, 0x1000}), 0u);
        }
        // The last byte is left out because it was overwritten through dst. The pattern would have
        // put 4 there (11 + 7 * 0x2FFF, cut to 8 bits), so finding 0xEE proves the write came
        // back.
        EXPECT_TRUE(holds(src, 0x2FFF, 11)) << "byte for byte";
        EXPECT_EQ(reinterpret_cast<uint8_t*>(src)[0x2FFF], 0xEE);
        for (uint64_t a = src; a < src + size; a += 0x1000) {
            EXPECT_EQ(query(a).state, kStateHeap);
            EXPECT_EQ(query(a).permission, 3u);
        }
        EXPECT_EQ(query(dst).state, kStateFree);
        expect_matches_maps(src);
        expect_matches_maps(dst);
        // The stack range stays reserved after the unmap, hence "---" and not the empty string of
        // an unmapped address.
        EXPECT_EQ(maps_prot(dst), "---");
        EXPECT_EQ(gauge("mem.maps"), 0);
    }
    EXPECT_EQ(result(svc_map_memory, {kHeap, src, size}), kResultInvalidState)
        << "destination outside the stack";
    // The source starts exactly at the end of the 4 MiB heap, so not one of its pages belongs to
    // it.
    EXPECT_EQ(result(svc_map_memory, {dst, kHeap + 4 * kMiB, size}), kResultInvalidState);
    EXPECT_EQ(result(svc_map_memory, {dst + 1, src, size}), kResultInvalidAddress);
    EXPECT_EQ(result(svc_map_memory, {dst, src, 0}), kResultInvalidSize);
}

// Through an alias view both ranges are one memory: a change to the source's pages after the
// map (here through a second view of the heap's section, as the graphics side holds one) is
// seen in the mapping, and what the guest writes there is in the source without a copy back.
TEST_F(MemSvc, MapMemoryAliasSeesChangesToTheSourceAfterTheMap) {
#ifdef _WIN32
    // GTEST_SKIP returns from the test body, so nothing below runs on Windows.
    GTEST_SKIP() << "second views over placeholders are not built on Windows: MapMemory copies there";
#endif
    ASSERT_EQ(result(svc_set_heap_size, {0, 4 * kMiB}), 0u);
    ASSERT_GE(heap_section_handle(), 0);
    const uint64_t src = kHeap + 0x20000, dst = kStack + 0x200000, size = 0x4000;
    fill(src, size, 5);
    // The heap's section begins at kHeap, so the distance from kHeap (0x20000 here) is the offset
    // in the section of the pages behind src.
    uint64_t other = zelk::platform::vmem_section_map(heap_section_handle(), src - kHeap, size, 0);
    ASSERT_NE(other, 0u);
    // The second view needs its own commit before it can be written. It is the way to change the
    // source during the map, when src itself is inaccessible.
    ASSERT_TRUE(zelk::platform::vmem_commit(other, size, zelk::platform::PageProt::read_write));
    ASSERT_EQ(result(svc_map_memory, {dst, src, size}), 0u);
    EXPECT_TRUE(holds(dst, size, 5));
    fill(other + 0x1000, 0x1000, 77); // the source changes after the map
    EXPECT_TRUE(holds(dst + 0x1000, 0x1000, 77));
    reinterpret_cast<uint8_t*>(dst)[0x3FFF] = 0xAB;
    EXPECT_EQ(reinterpret_cast<uint8_t*>(other)[0x3FFF], 0xAB) << "one memory, no copy";
    ASSERT_EQ(result(svc_unmap_memory, {dst, src, size}), 0u);
    // Only the second page was rewritten through the other view, so the first must still carry
    // seed 5 and the second seed 77.
    EXPECT_TRUE(holds(src, 0x1000, 5));
    EXPECT_TRUE(holds(src + 0x1000, 0x1000, 77));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(src)[0x3FFF], 0xAB);
    EXPECT_EQ(maps_prot(dst), "---");
    EXPECT_EQ(query(dst).state, kStateFree);
    // The view is gone and the source keeps its bytes; the range maps again.
    ASSERT_EQ(result(svc_map_memory, {dst, src, size}), 0u);
    // The byte written during the first map must travel along when the same range is mapped a
    // second time.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(dst)[0x3FFF], 0xAB);
    ASSERT_EQ(result(svc_unmap_memory, {dst, src, size}), 0u);
}

TEST_F(MemSvc, QueryMemoryWritesOnlyIntoMappedWritableMemory) {
    EXPECT_EQ(result(svc_query_memory, {0, 0, kHeap}), kResultInvalidAddress);
    Info r = query(0x1000);
    EXPECT_EQ(r.state, kStateFree);
    EXPECT_EQ(r.attribute, 0u);
    EXPECT_EQ(r.permission, 0u);
    // The free region around 0x1000 is reported from address 0, not from the address asked about.
    EXPECT_EQ(r.base, 0u);
    EXPECT_EQ(r.pad, 0u);
    EXPECT_EQ(result(svc_query_memory, {0x5000000000ull, 0, kHeap}), kResultInvalidAddress);
    // This makes the fixture's own record page read-only, so query() cannot be used in the rest of
    // this test; the calls below name their record address themselves.
    ASSERT_TRUE(protect_guest_range(record_, 0x1000, kProtRead));
    EXPECT_EQ(result(svc_query_memory, {record_, 0, kHeap}), kResultInvalidAddress);
    EXPECT_EQ(result(svc_query_memory, {kStack, 0, kHeap}), kResultInvalidAddress) << "reserved only";
    // A lazy heap page takes the record: it is committed first.
    ASSERT_EQ(result(svc_set_heap_size, {0, 4 * kMiB}), 0u);
    // The 40-byte record straddles a page boundary: 8 bytes fall in the page before kHeap +
    // 0x300000 and 32 in the page after. Both must be committed, and the state field read back
    // below sits in the second.
    GuestContext ctx = call(svc_query_memory, {kHeap + 0x300000 - 8, 0, kHeap});
    ASSERT_EQ(ctx.x[0], 0u);
    EXPECT_EQ(ctx.x[1], 0u);
    Info at;
    memcpy(&at, reinterpret_cast<void*>(kHeap + 0x300000 - 8), sizeof at);
    EXPECT_EQ(at.state, kStateHeap);
}

TEST_F(MemSvc, CacheFlushesAndGpuAttributeSucceed) {
    for (auto* handler : {svc_flush_entire_data_cache, svc_flush_data_cache, svc_set_gpu_memory_attribute})
        EXPECT_EQ(result(handler, {1, 2, 3, 4}), 0u);
    size_t n = 0;
    const MemorySvc* table = memory_svcs(&n);
    ASSERT_EQ(n, 16u);
    // Strictly rising numbers also rule out two entries for one system call.
    for (size_t i = 1; i < n; ++i)
        EXPECT_LT(table[i - 1].number, table[i].number);
}

TEST_F(MemSvc, SharedMemoryWindowsMoveTheObjectAndBack) {
    LogCapture log;
    EXPECT_EQ(result(svc_create_shared_memory, {0, 0}), kResultInvalidSize);
    // 0x1001 bytes round up to two pages, so the object is 0x2000 long and only a window of that
    // size fits it.
    GuestContext ctx = call(svc_create_shared_memory, {0, 0x1001});
    ASSERT_EQ(ctx.x[0], 0u);
    uint32_t handle = static_cast<uint32_t>(ctx.x[1]);
    auto object = lookup_shared_memory(handle);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->size, 0x2000u);
    // Kept now because object->address moves to the window while it is mapped and returns to this
    // value after the unmap.
    uint64_t home = object->address;
    fill(home, 0x2000, 3);

    const uint64_t window = kAliasRegionBase + 0x20000;
    EXPECT_EQ(result(svc_map_shared_memory, {handle, window, 0x3000, 3}), kResultInvalidSize);
    EXPECT_TRUE(log.has("MapSharedMemory returned 0xCA01 (args 6000020000, 3000, 2000)"));
    EXPECT_EQ(result(svc_map_shared_memory, {handle, window, 0x1000, 3}), kResultInvalidSize)
        << "a window smaller than the object would let services write past it";
    EXPECT_EQ(result(svc_map_shared_memory, {handle, kImagesBase, 0x2000, 3}), kResultInvalidState);
    EXPECT_TRUE(log.has("MapSharedMemory (address) returned 0xD401"));
    EXPECT_EQ(result(svc_map_shared_memory, {0x1234, window, 0x2000, 3}), kResultInvalidHandle);

    ASSERT_EQ(result(svc_map_shared_memory, {handle, window, 0x2000, 3}), 0u);
    EXPECT_EQ(object->address, window);
    EXPECT_TRUE(holds(window, 0x2000, 3));
    EXPECT_EQ(query(window).state, kStateShared);
    expect_matches_maps(window);
    EXPECT_EQ(gauge("mem.windows"), 1);
    EXPECT_EQ(gauge("mem.alias_reservations"), 1);
    reinterpret_cast<uint8_t*>(window)[0x1FFF] = 0x99;

    EXPECT_EQ(result(svc_unmap_shared_memory, {handle, window, 0x1000}), kResultInvalidState);
    EXPECT_TRUE(log.has("UnmapSharedMemory (not mapped here) returned 0xD401"));
    // A live handle of the wrong kind, over the same memory, must be refused just as an unknown
    // one is.
    uint32_t transfer =
        zelk::kernel::add_handle(std::make_shared<zelk::kernel::KTransferMemory>(home, 0x2000));
    EXPECT_EQ(result(svc_unmap_shared_memory, {transfer, window, 0x2000}), kResultInvalidHandle);
    ASSERT_EQ(result(svc_unmap_shared_memory, {handle, window, 0x2000}), 0u);
    EXPECT_EQ(object->address, home);
    EXPECT_TRUE(holds(home, 0x1FFF, 3));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(home)[0x1FFF], 0x99);
    // Unlike the stack range after UnmapMemory, the window's address is given up entirely and
    // shows as unmapped.
    EXPECT_EQ(maps_prot(window), "");
    EXPECT_EQ(query(window).state, kStateFree);
    EXPECT_EQ(gauge("mem.windows"), 0);
}

TEST_F(MemSvc, TransferMemoryWindowsCopyBackToTheOwner) {
    ASSERT_EQ(result(svc_set_heap_size, {0, 4 * kMiB}), 0u);
    const uint64_t owner = kHeap + 0x100000, window = 0x10000000;
    fill(owner, 0x4000, 5);
    GuestContext ctx = call(zelk::kernel::svc_create_transfer_memory, {0, owner, 0x4000, 0});
    ASSERT_EQ(ctx.x[0], 0u);
    uint32_t handle = static_cast<uint32_t>(ctx.x[1]);
    EXPECT_EQ(result(svc_map_transfer_memory, {handle, window, 0x5000, 3}), kResultInvalidSize);
    EXPECT_EQ(result(svc_map_transfer_memory, {handle, 0x1000, 0x4000, 3}), kResultInvalidState);
    ASSERT_EQ(result(svc_map_transfer_memory, {handle, window, 0x4000, 1}), 0u);
    EXPECT_TRUE(holds(window, 0x4000, 5));
    EXPECT_EQ(query(window).state, kStateTransfer);
    EXPECT_EQ(query(window).permission, 1u);
    reinterpret_cast<uint8_t*>(window)[0] = 0x42;
    EXPECT_NE(reinterpret_cast<uint8_t*>(owner)[0], 0x42) << "two separate copies while mapped";

    // The unmap has to write the window's bytes back to the owner. With the owner inaccessible it
    // must refuse and leave the window mapped, so that the same call succeeds once access returns.
    ASSERT_EQ(result(svc_set_memory_permission, {owner, 0x4000, 0}), 0u); // owner goes away
    EXPECT_EQ(result(svc_unmap_transfer_memory, {handle, window, 0x4000}), kResultInvalidState);
    ASSERT_EQ(result(svc_set_memory_permission, {owner, 0x4000, 3}), 0u);
    ASSERT_EQ(result(svc_unmap_transfer_memory, {handle, window, 0x4000}), 0u);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(owner)[0], 0x42);
    // Byte 0 now holds 0x42, so the check starts at byte 1, where the pattern of seed 5 has
    // reached 5 + 7 = 12.
    EXPECT_TRUE(holds(owner + 1, 0x3FFF, static_cast<uint8_t>(5 + 7)));
    EXPECT_EQ(maps_prot(window), "");
}

TEST_F(MemSvc, PhysicalMemoryIsMappedPageByPageInBlocks) {
    const uint64_t block = kAliasRegionBase;
    ASSERT_EQ(result(svc_map_physical_memory, {block + 0x1000, 0x2000}), 0u);
    // The request starts one page into the block. The block is reserved as a whole, 0x10000 bytes,
    // but only the two requested pages open up; their neighbours stay inaccessible.
    EXPECT_EQ(maps_prot(block), "---");
    EXPECT_EQ(maps_prot(block + 0x1000), "rw-");
    EXPECT_EQ(maps_prot(block + 0x2000), "rw-");
    EXPECT_EQ(maps_prot(block + 0x3000), "---");
    EXPECT_TRUE(memtest::maps_cover(block, block + 0x10000));
    EXPECT_EQ(gauge("mem.physical_bytes"), 0x2000);
    EXPECT_EQ(query(block + 0x1000).state, kStatePhysical);
    expect_matches_maps(block + 0x1000);

    *reinterpret_cast<volatile uint8_t*>(block + 0x1000) = 7;
    ASSERT_EQ(result(svc_map_physical_memory, {block, 0x4000}), 0u);
    // The call covers four pages, two of them mapped already, so the gauge grows by 0x2000 and not
    // by 0x4000.
    EXPECT_EQ(gauge("mem.physical_bytes"), 0x4000);
    EXPECT_EQ(*reinterpret_cast<volatile uint8_t*>(block + 0x1000), 7) << "mapped pages are kept";
    EXPECT_EQ(maps_prot(block + 0x3000), "rw-");

    ASSERT_EQ(result(svc_unmap_physical_memory, {block, 0x1000}), 0u);
    // Other pages of the block are still in use, so this one goes back to reserved and is not
    // unmapped.
    EXPECT_EQ(maps_prot(block), "---");
    EXPECT_EQ(query(block).state, kStateFree);
    ASSERT_EQ(result(svc_unmap_physical_memory, {block + 0x1000, 0x3000}), 0u);
    EXPECT_EQ(maps_prot(block), "") << "the last pages of a block release it";
    EXPECT_EQ(gauge("mem.physical_bytes"), 0);

    // Memory of another kind in the range is refused.
    uint32_t handle = static_cast<uint32_t>(call(svc_create_shared_memory, {0, 0x1000}).x[1]);
    // This window sits 0x20000 past the block used above, and gives the two calls below a range
    // that holds shared memory.
    ASSERT_EQ(result(svc_map_shared_memory, {handle, block + 0x20000, 0x1000, 3}), 0u);
    EXPECT_EQ(result(svc_map_physical_memory, {block + 0x20000, 0x1000}), kResultInvalidState);
    EXPECT_EQ(result(svc_unmap_physical_memory, {block + 0x20000, 0x1000}), kResultInvalidState);
    EXPECT_EQ(result(svc_map_physical_memory, {kImagesBase, 0x1000}), kResultInvalidState);
    EXPECT_EQ(result(svc_map_physical_memory, {block + 0x800, 0x1000}), kResultInvalidAddress);
}

} // namespace
