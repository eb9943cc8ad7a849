// Memory pools and buffers: GPU addresses, size limits, the registry, virtual mappings against
// an interval model, buffer fits and the gauges.
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/pool_procs.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/support/nvn_support.h"
#include "gfx/support/texture_support.h"
#include "support/gauges.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>

using namespace zelk::nvn;
using nvn_test::at;
using nvn_test::call;
using nvn_test::GameStruct;
using qorn_test::gauge;

namespace {

// Pool storage and request arrays are guest memory: the entry points refuse anything else.
struct Storage {
    // Rounds the size up to whole 4096-byte pages: 0x1800 becomes 0x2000, and 0x2000 stays. There
    // is no destructor, so the bytes are not handed back when a Storage goes out of scope.
    explicit Storage(uint64_t size)
        : bytes(nvn_test::GuestArena::get().take((size + 4095) & ~4095ull, 4096)) {}
    uint8_t* bytes;
};
// Copies the value byte by byte, so T must be trivially copyable. The copy is independent of the
// argument, and a caller that changes its own value afterwards has to make a new copy.
template <class T> T* in_guest(const T& value) {
    auto* copy = reinterpret_cast<T*>(nvn_test::GuestArena::get().take(sizeof(T), 16));
    std::memcpy(static_cast<void*>(copy), &value, sizeof(T));
    return copy;
}

class NvnPools : public ::testing::Test {
  protected:
    void SetUp() override { nvn_test::install_procs(); }
    // Initialises a pool struct; gives the call's answer.
    uint64_t make_pool(GameStruct& pool, uint64_t storage, uint64_t size, uint32_t flags = 0) {
        GameStruct b;
        // Defaults go in first, so that the storage and flags set afterwards are what the
        // initialisation sees. The builder is a local and is gone when this returns; only the pool
        // struct has to live on.
        call(c, "nvnMemoryPoolBuilderSetDefaults", {at(&b)});
        call(c, "nvnMemoryPoolBuilderSetStorage", {at(&b), storage, size});
        call(c, "nvnMemoryPoolBuilderSetFlags", {at(&b), flags});
        return call(c, "nvnMemoryPoolInitialize", {at(&pool), at(&b)});
    }
    // The buffer is six 64-bit words owned by the caller. Offset and size are passed on unchecked,
    // so tests can use this for requests that must be refused.
    uint64_t make_buffer(uint64_t* buffer, GameStruct& pool, uint64_t offset, uint64_t size) {
        GameStruct b;
        call(c, "nvnBufferBuilderSetDefaults", {at(&b)});
        call(c, "nvnBufferBuilderSetStorage", {at(&b), at(&pool), offset, size});
        return call(c, "nvnBufferInitialize", {at(buffer), at(&b)});
    }
    GuestContext c{};
};

} // namespace

TEST_F(NvnPools, VirtualAddressesSizeLimitsAndTheRegistry) {
    qorn_test::LogCapture log(
        zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT, "nvnpool");
    GameStruct v1, v2, v3, bad;
    // Storage given to a virtual pool is ignored.
    ASSERT_EQ(make_pool(v1, 0x7800000000, 1, kPoolFlagVirtual), 1u);
    ASSERT_EQ(make_pool(v2, 0, 65537, kPoolFlagVirtual), 1u);
    ASSERT_EQ(make_pool(v3, 0, 1ull << 40, kPoolFlagVirtual), 1u) << "exactly 2^40 is usable";
    // The three addresses show how virtual ranges are handed out: each pool takes its size rounded
    // up to 0x10000. One byte takes 0x10000, 65537 bytes take 0x20000, so the third pool starts at
    // 0x30000.
    EXPECT_EQ(call(c, "nvnMemoryPoolGetBufferAddress", {at(&v1)}), 0x200000000000u);
    EXPECT_EQ(call(c, "nvnMemoryPoolGetBufferAddress", {at(&v2)}), 0x200000000000u + 0x10000);
    EXPECT_EQ(call(c, "nvnMemoryPoolGetBufferAddress", {at(&v3)}), 0x200000000000u + 0x30000);
    EXPECT_EQ(call(c, "nvnMemoryPoolMap", {at(&v1)}), 0u);
    EXPECT_EQ(handle_obj<MemoryPool>(at(&v1))->storage, 0u);
    EXPECT_EQ(call(c, "nvnMemoryPoolGetFlags", {at(&v1)}), kPoolFlagVirtual);
    // Offset 65536 is the last byte of a 65537-byte pool. The next byte is still inside the
    // rounded range but must not be found, so lookups go by the real size.
    EXPECT_EQ(pool_lookup(0x200000000000u + 0x10000 + 65536).pool, handle_obj<MemoryPool>(at(&v2)));
    EXPECT_EQ(pool_lookup(0x200000000000u + 0x10000 + 65537).pool, nullptr) << "past the pool's bytes";

    // The two sizes lie just outside the accepted range of 1 to 2^40.
    for (uint64_t size : {0ull, (1ull << 40) + 1}) {
        EXPECT_EQ(make_pool(bad, 0, size, kPoolFlagVirtual), 0u);
        EXPECT_TRUE(log.has("nvnMemoryPoolInitialize: size " + std::to_string(size) +
                            " is not usable, pool not created"));
    }
    EXPECT_EQ(make_pool(bad, 0, 4096), 0u);
    EXPECT_TRUE(log.has("nvnMemoryPoolInitialize: a non-virtual pool has no storage, pool not created"));
    EXPECT_EQ(make_pool(bad, 0, 0, 0), 0u);
    // A null pool struct and a null builder are refused with 0.
    EXPECT_EQ(call(c, "nvnMemoryPoolInitialize", {0, 0}), 0u);
    // Storage that is not mapped guest memory: the runtime's heap, a hole, a size past the
    // mapped bytes. Such a pool used to be made and then read and written by the copies.
    std::vector<uint8_t> host_bytes(0x3000);
    Storage edge(0x1000);
    for (const auto& [storage, size] : {std::pair<uint64_t, uint64_t>{at(host_bytes.data()), 0x1000},
                                        {0x6F00000000ull, 0x1000},
                                        {at(edge.bytes), 1ull << 40}}) {
        EXPECT_EQ(make_pool(bad, storage, size), 0u) << std::hex << storage;
        // After a refusal the struct must not lead to a pool object, which is also why the same
        // struct can serve all the cases.
        EXPECT_EQ(handle_obj<MemoryPool>(at(&bad)), nullptr);
    }
    EXPECT_TRUE(log.has("is not mapped guest memory, pool not created"));

    // Unaligned storage is accepted and warned about once.
    Storage s(0x3000);
    GameStruct u1, u2;
    // The two pools touch but do not overlap: the first covers 0x10 up to 0x1010, where the second
    // begins, and that one ends at 0x2010, inside the 0x3000 bytes of storage.
    ASSERT_EQ(make_pool(u1, at(s.bytes) + 16, 4096), 1u);
    ASSERT_EQ(make_pool(u2, at(s.bytes) + 0x1010, 4096), 1u);
    EXPECT_EQ(log.count("storage or size is not 4096 aligned; accepted"), 1u);
    // Map gives the address as it was set, not rounded down to a page.
    EXPECT_EQ(call(c, "nvnMemoryPoolMap", {at(&u1)}), at(s.bytes) + 16);

    // Re-initialising a live pool retires the old one: one registry entry.
    const size_t entries = pool_registry_size();
    const int64_t pools = gauge("nvn.memory_pools");
    // The pool grows from 4096 to 8192 bytes at the same address and now overlaps the second one.
    // The entry and pool counts must stay the same while the size changes.
    ASSERT_EQ(make_pool(u1, at(s.bytes) + 16, 8192), 1u);
    EXPECT_EQ(pool_registry_size(), entries);
    EXPECT_EQ(gauge("nvn.memory_pools"), pools);
    EXPECT_EQ(call(c, "nvnMemoryPoolGetSize", {at(&u1)}), 8192u);

    for (GameStruct* p : {&v1, &v2, &v3, &u1, &u2})
        call(c, "nvnMemoryPoolFinalize", {at(p)});
    call(c, "nvnMemoryPoolFinalize", {at(&u1)}); // twice: nothing
    // From here on nothing may be left: the counts, the bytes and the finalized pools kept alive
    // by a reference must all be back at zero.
    EXPECT_EQ(pool_registry_size(), 0u);
    EXPECT_EQ(gauge("nvn.memory_pools"), 0);
    EXPECT_EQ(gauge("nvn.memory_pools.bytes"), 0);
    EXPECT_EQ(gauge("nvn.memory_pools.finalized_alive"), 0);
    EXPECT_EQ(gauge("nvn.memory_pools.finalized_alive.bytes"), 0);
    EXPECT_EQ(gauge("nvn.pool_registry"), 0);
}

// Both pools cover the same bytes, so an address alone does not say which one is meant. The rule
// checked is that the latest initialised live pool wins, and that finalizing one never hides the
// other.
TEST_F(NvnPools, AliasingPoolsStayFoundUntilTheLastIsFinalized) {
    Storage s(0x2000);
    GameStruct first, second;
    ASSERT_EQ(make_pool(first, at(s.bytes), 0x2000), 1u);
    ASSERT_EQ(make_pool(second, at(s.bytes), 0x2000), 1u);
    MemoryPool* p1 = handle_obj<MemoryPool>(at(&first));
    MemoryPool* p2 = handle_obj<MemoryPool>(at(&second));
    EXPECT_EQ(pool_lookup(at(s.bytes) + 0x100).pool, p2) << "the pool initialised last is found";
    call(c, "nvnMemoryPoolFinalize", {at(&first)});
    EXPECT_EQ(pool_lookup(at(s.bytes) + 0x100).pool, p2)
        << "finalizing the first leaves the second registered";
    // Initialising the first struct again reverses the order: its pool is now the later one, so
    // this time the older pool is the one finalized.
    ASSERT_EQ(make_pool(first, at(s.bytes), 0x2000), 1u);
    // The object has to be fetched again, since the struct's earlier pool was finalized and the
    // old pointer no longer stands for it.
    p1 = handle_obj<MemoryPool>(at(&first));
    call(c, "nvnMemoryPoolFinalize", {at(&second)});
    EXPECT_EQ(pool_lookup(at(s.bytes) + 0x100).pool, p1);
    call(c, "nvnMemoryPoolFinalize", {at(&first)});
    EXPECT_EQ(pool_lookup(at(s.bytes) + 0x100).pool, nullptr);
}

TEST_F(NvnPools, BuffersFitMapAndClamp) {
    qorn_test::LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC, "nvnbuf");
    constexpr uint64_t kSize = 0x4000;
    Storage s(kSize);
    GameStruct pool, v;
    ASSERT_EQ(make_pool(pool, at(s.bytes), kSize), 1u);
    ASSERT_EQ(make_pool(v, 0, kSize, kPoolFlagVirtual), 1u);
    uint64_t buffer[6] = {}, edge[6] = {}, over[6] = {}, vb[6] = {};
    // Taken as a baseline, so the buffer checks compare differences.
    const int64_t buffers = gauge("nvn.buffers");
    ASSERT_EQ(make_buffer(buffer, pool, 0x1000, 0x800), 1u);
    ASSERT_EQ(make_buffer(buffer, pool, 0x1000, 0x800), 1u);
    EXPECT_EQ(gauge("nvn.buffers"), buffers + 1) << "re-initialising a live buffer counts once";
    EXPECT_EQ(make_buffer(edge, pool, kSize, 0), 1u) << "offset at the end, size 0";
    // 0x3F00 + 0x101 is 16385, one byte more than the pool's 16384. The buffer above with offset
    // 16384 and size 0 is the largest offset that still fits.
    EXPECT_EQ(make_buffer(over, pool, kSize - 0x100, 0x101), 0u);
    EXPECT_TRUE(
        log.has("nvnBufferInitialize: 16128+257 bytes do not fit in a pool of 16384, buffer not created"));
    // As an unsigned value -8 is close to 2^64, so it has to be refused as an offset far past the
    // end of the pool.
    EXPECT_EQ(make_buffer(over, pool, static_cast<uint64_t>(-8), 4), 0u) << "a negative offset";
    // No pool was ever initialised in this struct, so the buffer has nothing to lie in.
    GameStruct not_a_pool;
    EXPECT_EQ(make_buffer(over, not_a_pool, 0, 4), 0u);

    EXPECT_EQ(call(c, "nvnBufferGetAddress", {at(buffer)}), at(s.bytes) + 0x1000);
    EXPECT_EQ(call(c, "nvnBufferGetSize", {at(buffer)}), 0x800u);
    EXPECT_EQ(call(c, "nvnBufferGetMemoryPool", {at(buffer)}), at(&pool));
    EXPECT_EQ(call(c, "nvnBufferGetMemoryOffset", {at(buffer)}), 0x1000u);
    EXPECT_EQ(call(c, "nvnBufferMap", {at(buffer)}), at(s.bytes) + 0x1000);
    // The debug ID is the low 32 bits of the buffer's GPU address, which for a pool with storage
    // equals the address that Map returns.
    EXPECT_EQ(call(c, "nvnBufferGetDebugID", {at(buffer)}), static_cast<uint32_t>(at(s.bytes) + 0x1000));
    EXPECT_EQ(buffer[3], kBufferTag);
    // Checks the tag as bytes in memory as well, so the order in which they are stored is fixed
    // too.
    EXPECT_EQ(std::memcmp(&buffer[3], "FUBXN\0\0\0", 8), 0);
    // A buffer in a virtual pool is created as usual and has a GPU address; only mapping it gives
    // 0.
    ASSERT_EQ(make_buffer(vb, v, 0x100, 0x100), 1u);
    EXPECT_EQ(call(c, "nvnBufferMap", {at(vb)}), 0u) << "a virtual pool has no host memory";
    EXPECT_EQ(call(c, "nvnBufferGetAddress", {at(vb)}), handle_obj<MemoryPool>(at(&v))->gpu_address + 0x100);

    call(c, "nvnBufferFinalize", {at(buffer)});
    const uint64_t zero[6] = {};
    // Finalizing clears all six words (48 bytes), the tag included, and a later query on the
    // struct gives 0.
    EXPECT_EQ(std::memcmp(buffer, zero, 48), 0);
    EXPECT_EQ(call(c, "nvnBufferGetAddress", {at(buffer)}), 0u);
    // Only these two are left: the requests for the fourth buffer were all refused, so it was
    // never counted.
    for (uint64_t* b : {edge, vb})
        call(c, "nvnBufferFinalize", {at(b)});
    EXPECT_EQ(gauge("nvn.buffers"), buffers);
    for (GameStruct* p : {&pool, &v})
        call(c, "nvnMemoryPoolFinalize", {at(p)});
}

TEST(NvnBufferDebugId, LowBitsOfTheGpuAddress) {
    nvn_test::install_procs();
    GuestContext c{};
    // The words are filled in by hand and no pool exists, so the ID has to come from the struct
    // itself. The address is 0x7812345678, and its low 32 bits are 0x12345678.
    uint64_t buffer[6] = {0x7800000000ull + 0x12345678, 16, 0, kBufferTag, 0, 0};
    EXPECT_EQ(call(c, "nvnBufferGetDebugID", {at(buffer)}), 0x12345678u);
}

// MapVirtual against a model of the mapping list as a map from virtual page to (physical
// pool, physical page).
TEST_F(NvnPools, MapVirtualSplitsAndPunchesHolesLikeAnIntervalModel) {
    // The virtual pool has 64 pages of 64 KiB. Each physical pool has a sixteenth of that, 0x40000
    // bytes or four pages.
    constexpr uint64_t kPage = 0x10000, kPages = 64;
    Storage s1(kPages * kPage / 16), s2(kPages * kPage / 16);
    GameStruct virt, phys1, phys2;
    ASSERT_EQ(make_pool(virt, 0, kPages * kPage, kPoolFlagVirtual), 1u);
    ASSERT_EQ(make_pool(phys1, at(s1.bytes), kPages * kPage / 16), 1u);
    ASSERT_EQ(make_pool(phys2, at(s2.bytes), kPages * kPage / 16), 1u);
    MemoryPool* v = handle_obj<MemoryPool>(at(&virt));
    // Index 0 stands for a request without a physical pool, which unmaps its range. The two arrays
    // are parallel: one holds the objects found in mappings, the other the structs whose addresses
    // go into requests.
    MemoryPool* p[3] = {nullptr, handle_obj<MemoryPool>(at(&phys1)), handle_obj<MemoryPool>(at(&phys2))};
    GameStruct* ps[3] = {nullptr, &phys1, &phys2};
    std::map<uint64_t, std::pair<MemoryPool*, uint64_t>> model;
    // A fixed seed gives the same requests on every run, so a failing round number can be
    // reproduced.
    std::mt19937 rng(7);
    struct Request {
        uint64_t pool;
        int64_t physical_offset, virtual_offset;
        uint64_t size;
        int32_t storage_class, pad;
    };
    // The array is read as raw guest memory, so the size must match: four 8-byte fields and two
    // 4-byte ones make 40.
    static_assert(sizeof(Request) == 40, "");
    for (int round = 0; round < 300; ++round) {
        Request r{};
        const int which = static_cast<int>(rng() % 3);
        // The range stays inside the virtual pool: with first = 60, count is between 1 and 4. Long
        // ranges are common and often cover several older mappings at once.
        const uint64_t first = rng() % kPages, count = 1 + rng() % (kPages - first);
        const uint64_t phys_page = rng() % 4;
        r.pool = which ? at(ps[which]) : 0;
        r.physical_offset = static_cast<int64_t>(phys_page * kPage);
        r.virtual_offset = static_cast<int64_t>(first * kPage);
        r.size = count * kPage;
        ASSERT_EQ(call(c, "nvnMemoryPoolMapVirtual", {at(&virt), 1, at(in_guest(r))}), 1u);
        // The model simply overwrites or erases page by page. The mapping list must reach the same
        // state by trimming, splitting or dropping whole intervals.
        for (uint64_t i = 0; i < count; ++i) {
            if (which)
                model[first + i] = {p[which], phys_page + i};
            else
                model.erase(first + i);
        }
        // Compare page by page.
        std::map<uint64_t, std::pair<MemoryPool*, uint64_t>> got;
        {
            // The list is guarded by this mutex; the scope ends before the comparison, so the lock
            // is held only while reading.
            std::lock_guard<std::mutex> lock(v->mapping_mutex);
            for (const VirtualMapping& m : v->mappings) {
                ASSERT_EQ(m.virtual_offset % kPage, 0u);
                ASSERT_EQ(m.size % kPage, 0u);
                for (uint64_t i = 0; i < m.size / kPage; ++i) {
                    ASSERT_FALSE(got.count(m.virtual_offset / kPage + i)) << "mappings overlap";
                    // Expanding mappings to pages makes the comparison independent of how the list
                    // is cut: one mapping of two pages and two adjacent mappings of one page give
                    // the same result.
                    got[m.virtual_offset / kPage + i] = {m.physical.get(), m.physical_offset / kPage + i};
                }
            }
        }
        ASSERT_EQ(got, model) << "round " << round;
    }
    // Skipped requests and refused calls.
    struct Pair {
        Request r[2];
    };
    // The first request has a negative virtual offset, the second a size of 0. Each is skipped by
    // itself, so the call still answers 1 and leaves the mappings alone.
    Request* skipped = in_guest(Pair{{{at(&phys1), 0, -1, kPage, 0, 0}, {at(&phys1), 0, 0, 0, 0, 0}}})->r;
    const size_t mappings = v->mappings.size();
    EXPECT_EQ(call(c, "nvnMemoryPoolMapVirtual", {at(&virt), 2, at(skipped)}), 1u);
    EXPECT_EQ(v->mappings.size(), mappings);
    // Requests outside guest memory are not read: the runtime's own memory, or a count that runs
    // past the mapped bytes.
    const Request host[1] = {{at(&phys1), 0, 0, kPage, 0, 0}};
    EXPECT_EQ(call(c, "nvnMemoryPoolMapVirtual", {at(&virt), 1, at(host)}), 0u);
    // The array pointer is good but the count is not: 0x7fffffff requests of 40 bytes would need
    // nearly 86 GB. The call must refuse as a whole, not work through the part it could read.
    EXPECT_EQ(call(c, "nvnMemoryPoolMapVirtual", {at(&virt), 0x7fffffff, at(skipped)}), 0u);
    EXPECT_EQ(v->mappings.size(), mappings);
    EXPECT_EQ(call(c, "nvnMemoryPoolMapVirtual", {at(&virt), static_cast<uint64_t>(-1), at(skipped)}), 0u);
    EXPECT_EQ(call(c, "nvnMemoryPoolMapVirtual", {at(&virt), 1, 0}), 0u);
    GameStruct untagged;
    // The target struct was never initialised as a pool, so a valid request array does not help.
    EXPECT_EQ(call(c, "nvnMemoryPoolMapVirtual", {at(&untagged), 1, at(skipped)}), 0u);

    // The mappings hold the physical pools past their Finalize.
    call(c, "nvnMemoryPoolFinalize", {at(&phys1)});
    call(c, "nvnMemoryPoolFinalize", {at(&phys2)});
    std::set<MemoryPool*> still_mapped;
    // The expected number is taken from the model's final state: a physical pool counts only if at
    // least one page still points to it, and two pages on the same pool count once.
    for (const auto& [page, target] : model)
        still_mapped.insert(target.first);
    EXPECT_EQ(gauge("nvn.memory_pools.finalized_alive"), static_cast<int64_t>(still_mapped.size()));
    // Finalizing the virtual pool drops its mappings and with them the last references to the
    // physical pools.
    call(c, "nvnMemoryPoolFinalize", {at(&virt)});
    EXPECT_EQ(gauge("nvn.memory_pools.finalized_alive"), 0);
    EXPECT_EQ(gauge("nvn.memory_pools"), 0);
}

TEST(NvnMappedRange, ClampedOrEmpty) {
    // The last two fields are the expected answer. An empty range is always address 0 together
    // with length 0, so testing either one is enough.
    struct Case {
        uint64_t host, limit, offset, size, address, length;
    };
    const Case cases[] = {
        {0x1000, 0x100, 0, 0x200, 0x1000, 0x100}, // runs past the end: clamped
        {0x1000, 0x100, 0x80, 0x10, 0x1080, 0x10},
        {0x1000, 0x100, 0x100, 0x10, 0, 0}, // at the end
        {0x1000, 0x100, 0x80, 0, 0, 0},     // size 0
        {0x1000, 0x100, ~0ull, 0x10, 0, 0}, // negative offset
        {0, 0x100, 0, 0x10, 0, 0},          // no host memory
    };
    for (const Case& k : cases) {
        HostRange r = mapped_range(k.host, k.limit, k.offset, k.size);
        EXPECT_EQ(r.address, k.address);
        EXPECT_EQ(r.length, k.length);
    }
}
