// GPU address lookup against a plain ordered-map model (cache on, and off in a fresh process),
// the held-output overlap test against a brute-force model (page filter on and off), and the
// ring of recent GPU writes.
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/census_lines.h"
#include "gfx/nvn/memory/gpu_ranges.h"
#include "gfx/nvn/memory/gpu_write_notes.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <vector>

using namespace zelk::nvn;
namespace gfx = zelk::gfx;
namespace nvn = zelk::nvn;

namespace {

constexpr uint64_t kMiB = 1ull << 20;

struct Model {
    std::map<uint64_t, MemoryPool*> map;
    PoolHit find(uint64_t a) const {
        auto it = map.upper_bound(a);
        if (it == map.begin()) return {};
        --it;
        if (a >= it->first + it->second->size) return {};
        return {it->second, a - it->first};
    }
};

// Pools as nvnMemoryPoolInitialize registers them, at made-up GPU addresses (virtual style:
// no storage, so nothing is imported when they go).
struct Pools {
    std::vector<Ref<MemoryPool>> made;
    MemoryPool* add(uint64_t address, uint64_t size) {
        auto p = Ref<MemoryPool>::adopt(new MemoryPool);
        p->gpu_address = address;
        p->size = size;
        p->is_virtual = 1;
        pool_registry_insert(p.get());
        made.push_back(p);
        return p.get();
    }
    ~Pools() {
        for (auto& p : made)
            pool_registry_remove(p.get());
    }
};

// Every case, each answer checked on a warm cache too.
int check_cases() {
    int bad = 0;
    Pools pools;
    Model m;
    const uint64_t base = 0x300000000000ull;
    auto add = [&](uint64_t a, uint64_t n) { return m.map[a] = pools.add(a, n); };
    add(base, 2 * kMiB);
    add(base + 3 * kMiB, 4096);      // a gap before it
    add(base + (64ull << 20), kMiB); // shares bits 20-25 with the first pool
    MemoryPool* old = add(base + 10 * kMiB, kMiB);
    const std::vector<uint64_t> probes = {base - 1,
                                          base,
                                          base + 2 * kMiB - 1,
                                          base + 2 * kMiB,
                                          base + 3 * kMiB - 1,
                                          base + 3 * kMiB,
                                          base + 3 * kMiB + 4095,
                                          base + 3 * kMiB + 4096,
                                          base + (64ull << 20),
                                          base + (64ull << 20) + 5,
                                          base + 10 * kMiB + 7,
                                          0};
    auto sweep = [&] {
        for (int round = 0; round < 2; ++round)
            for (uint64_t a : probes) {
                const PoolHit want = m.find(a), got = pool_lookup(a);
                if (want.pool != got.pool || want.offset != got.offset) {
                    ADD_FAILURE() << std::hex << "address 0x" << a << " round " << round;
                    ++bad;
                }
            }
    };
    sweep();
    // Initialised again at one address: the new pool wins, the old one's finalize leaves it.
    MemoryPool* fresh = add(base + 10 * kMiB, 2 * kMiB);
    sweep();
    const uint64_t g = pool_registry_generation();
    pool_registry_remove(old);
    EXPECT_GT(pool_registry_generation(), g) << "an unregistration that erased nothing still bumps";
    sweep();
    pool_registry_remove(fresh);
    m.map.erase(base + 10 * kMiB);
    sweep(); // warm entries of the removed pool are stale now
    return bad;
}

TEST(PrimitiveCounts, PerTopologyAndOnlyWhileAccountingIsOn) {
    struct Case {
        uint32_t topology;
        uint64_t vertices, expect;
    } cases[] = {{0, 7, 7},   {1, 7, 3},  {2, 1, 0},  {2, 5, 5},   {3, 1, 0},  {3, 5, 4},
                 {4, 8, 2},   {5, 2, 0},  {5, 6, 4},  {6, 6, 4},   {7, 9, 2},  {8, 3, 0},
                 {8, 8, 3},   {9, 2, 0},  {9, 40, 1}, {10, 9, 2},  {11, 3, 0}, {11, 6, 3},
                 {12, 13, 2}, {13, 5, 0}, {13, 8, 2}, {14, 10, 3}, {15, 10, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(primitives_of(c.topology, c.vertices, 3), c.expect) << c.topology << "/" << c.vertices;
    EXPECT_EQ(primitives_of(14, 10, 0), 10u) << "no control points: divisor 1";
    PrimitiveAccounting& a = primitive_accounting();
    a = PrimitiveAccounting{};
    count_primitives(4, 30, 2);
    EXPECT_EQ(a.generated, 0u) << "off";
    a.on = true;
    count_primitives(4, 30, 2);
    a.transform_feedback = true;
    count_primitives(1, 4, 3);
    EXPECT_EQ(a.generated, 26u);
    EXPECT_EQ(a.stream_out, 6u);
    a = PrimitiveAccounting{};
}

} // namespace

TEST(PoolLookup, AgreesWithAnOrderedMapOverTheCases) {
    EXPECT_EQ(check_cases(), 0);
}

TEST(PoolLookup, AgreesWithTheMapWithTheCacheOff) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process reads the setting anew
    EXPECT_EXIT(
        {
            zelk::platform::set_env("ZELK_NVN_POOL_CACHE", "false");
            std::exit(check_cases() == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(GpuRanges, OverlapAgreesWithABruteForceModel) {
    std::mt19937_64 rng(7);
    const uint64_t base = 0x310000000000ull;
    // Few small ranges keep the page filter on; one range over 8192 pages turns it off.
    for (uint64_t big : {0ull, 40ull << 20}) {
        std::vector<std::pair<uint64_t, uint64_t>> held;
        auto hold = [&](uint64_t a, uint64_t n) {
            nvn::BufRef ref;
            ref.buffer = reinterpret_cast<VkBuffer>(uintptr_t(0x1000));
            ref.covers = true;
            register_compute_out(a, n, VK_NULL_HANDLE, 0, ref);
            held.emplace_back(a & ~4095ull, (a + n + 4095) & ~4095ull);
        };
        for (int i = 0; i < 12; ++i)
            hold(base + (rng() % (64 * kMiB)), 1 + rng() % 20000);
        if (big) hold(base + 100 * kMiB, big);
        int bad = 0;
        for (int i = 0; i < 20000; ++i) {
            const uint64_t a = base - kMiB + rng() % (160 * kMiB);
            const uint64_t n = i % 3 ? rng() % 70000 : rng() % (4 * kMiB);
            bool want = false;
            if (n)
                for (auto [s, e] : held)
                    want |= (a & ~4095ull) < e && s < ((a + n + 4095) & ~4095ull);
            if (overlaps_gpu_pools(a, n) != want) ++bad;
        }
        EXPECT_EQ(bad, 0) << "big range " << big;
        drop_all_pool_ranges();
        EXPECT_FALSE(overlaps_gpu_pools(base, 160 * kMiB)) << "a stale snapshot is rebuilt after the drop";
    }
}

TEST(GpuRanges, ReRegisteringOneRangeKeepsOneEntryAndEdgesArePageExact) {
    nvn::BufRef ref;
    ref.covers = true;
    const uint64_t a = 0x320000001000ull;
    EXPECT_FALSE(register_compute_out(a, 100, VK_NULL_HANDLE, 0, nvn::BufRef{}))
        << "a reference that does not cover";
    EXPECT_FALSE(register_compute_out(a, 100, VK_NULL_HANDLE, 0, ref));
    EXPECT_TRUE(register_compute_out(a, 100, VK_NULL_HANDLE, 0, ref));
    {
        std::lock_guard<std::mutex> lock(compute_out_mutex());
        EXPECT_EQ(gpu_ranges().size(), 1u);
    }
    EXPECT_FALSE(overlaps_gpu_pools(a - 4096, 4096)) << "ends exactly at the held page";
    EXPECT_TRUE(overlaps_gpu_pools(a - 4096, 4097));
    EXPECT_TRUE(overlaps_gpu_pools(a + 4095, 1));
    EXPECT_FALSE(overlaps_gpu_pools(a + 4096, 1));
    // Copied back and retained: out of the overlap answers until registered again.
    {
        std::lock_guard<std::mutex> lock(compute_out_mutex());
        gpu_ranges()[0].active = 0;
        gpu_ranges()[0].retained = 1;
        gpu_ranges()[0].copyback_serial = 5;
    }
    EXPECT_TRUE(register_compute_out(a, 100, VK_NULL_HANDLE, 0, ref));
    EXPECT_TRUE(overlaps_gpu_pools(a, 1));
    drop_all_pool_ranges();
    EXPECT_FALSE(overlaps_gpu_pools(a, 1));
}

TEST(GpuRanges, PageBitsSetAndClearExactlyTheirRange) {
    uint64_t words[3] = {0, 0, 0};
    set_page_bits(words, 60, 130, true);
    EXPECT_EQ(words[0], 0xFull << 60);
    EXPECT_EQ(words[1], ~0ull);
    EXPECT_EQ(words[2], 0x7ull);
    set_page_bits(words, 62, 64, false);
    EXPECT_EQ(words[0], 0x3ull << 60);
    EXPECT_EQ(words[1], ~1ull);
    set_page_bits(words, 5, 4, true); // empty
    EXPECT_EQ(words[0], 0x3ull << 60);
}

TEST(GpuWriteRing, RecordsRefreshesAndEvictsOldestFirst) {
    GpuWriteRing ring;
    ring.note(0x1000, 0x2000, 1);
    ring.note(0x1000, 0x2000, 2); // the same range again: one entry, newer serial
    EXPECT_EQ(ring.count, 1u);
    EXPECT_EQ(ring.entries[0].serial, 2u);
    EXPECT_FALSE(ring.free_since(0x1800, 0x1900, 1));
    EXPECT_TRUE(ring.free_since(0x1800, 0x1900, 2));
    EXPECT_TRUE(ring.free_since(0x2000, 0x3000, 0)) << "ends are exclusive";
    for (uint64_t i = 0; i < 1024; ++i)
        ring.note(0x100000 + i * 16, 0x100000 + i * 16 + 8, 10 + i);
    EXPECT_EQ(ring.count, 1024u);
    EXPECT_EQ(ring.evicted_serial, 2u) << "the 1025th write overwrote the first";
    EXPECT_FALSE(ring.free_since(0x900000, 0x900001, 1)) << "older than an evicted write: not known free";
}

TEST(GpuWriteRing, SizeZeroIsNotRecordedAndUnreadableCountersRender) {
    gpu_write_ring().reset();
    set_write_note_serial(3);
    EXPECT_FALSE(note_gpu_write(0x5000, 0, 4));
    EXPECT_EQ(gpu_write_ring().count, 0u);
    EXPECT_FALSE(note_gpu_write(0x5000, 16, 4));
    EXPECT_EQ(gpu_write_ring().count, 1u);
    EXPECT_FALSE(gpu_write_free_since(0x5000, 4, 2));
    set_write_note_serial(0);
    EXPECT_TRUE(render_condition_passes(0, 0x330000000000ull)) << "no pool there: renders";
    // Counters from a pool in host memory, and one produced by this submission.
    alignas(16) static uint64_t counters[3] = {7, 0, 7};
    Pools pools;
    MemoryPool* p = pools.add(reinterpret_cast<uint64_t>(counters), sizeof(counters));
    p->is_virtual = 0;
    p->storage = p->gpu_address;
    const uint64_t at = p->gpu_address;
    EXPECT_TRUE(render_condition_passes(0, at));
    EXPECT_FALSE(render_condition_passes(1, at));
    submission_counters()[at + 16] = 9;
    EXPECT_FALSE(render_condition_passes(0, at));
    submission_counters()[at + 16] = ~0ull; // unknown: renders
    EXPECT_TRUE(render_condition_passes(0, at));
    submission_counters().clear();
    uint64_t v = 0;
    EXPECT_FALSE(read_counter_value(at + 20, &v)) << "past the pool's end";
    p->storage = 0; // so its going imports nothing
    EXPECT_GT(tsc_read_cost(), 0.0);
}

// The census's game-pools line: one kind per pool, virtual pools counted apart, and the bytes
// of a pool that begins below the highest end before it counted as overlap.
TEST(PoolCensus, GamePoolsByKindAndOverlap) {
    Pools pools;
    struct Row {
        uint64_t address, size;
        uint32_t flags;
        uint8_t is_virtual, shader_code;
    };
    const Row rows[] = {
        {0x100000, 4 * kMiB, 0x1, 0, 0},  // gpu only
        {0x400000, 2 * kMiB, 0x4, 0, 0},  // cpu cached, its first 1 MiB below the first pool's end
        {0x800000, 1 * kMiB, 0x2, 0, 0},  // cpu uncached
        {0x900000, 1 * kMiB, 0x41, 0, 1}, // shader code
        {0x2000000, 8 * kMiB, 0x200, 1, 0},
    };
    for (const Row& r : rows) {
        MemoryPool* p = pools.add(r.address, r.size);
        p->flags = r.flags;
        p->is_virtual = r.is_virtual;
        p->shader_code = r.shader_code;
    }
    EXPECT_EQ(
        nvn::census_game_pools(),
        "game pools: all 5 / 16 MiB (+5 / +16), virtual 1 / 8 MiB (+1 / +8), shader code 1 / 1 MiB (+1 / "
        "+1), "
        "gpu only 1 / 4 MiB (+1 / +4), cpu uncached 1 / 1 MiB (+1 / +1), cpu cached 1 / 2 MiB (+1 / +2), "
        "overlapping 1 / 1 MiB (+1 / +1)");
    pools.made[0]->is_virtual = 1; // the gpu-only pool turns virtual: no overlap is left
    const std::string again = nvn::census_game_pools();
    EXPECT_NE(again.find("all 5 / 16 MiB (+0 / +0), virtual 2 / 12 MiB (+1 / +4)"), std::string::npos)
        << again;
    EXPECT_NE(again.find("gpu only 0 / 0 MiB (-1 / -4)"), std::string::npos) << again;
    EXPECT_NE(again.find("overlapping 0 / 0 MiB (-1 / -1)"), std::string::npos) << again;
    for (auto& p : pools.made)
        p->is_virtual = 1; // nothing to import as they go
}
