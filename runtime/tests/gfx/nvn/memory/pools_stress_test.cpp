// Pools and buffers made and finalized on four threads while four others look GPU addresses
// up; each maker checks the registry against its own std::map model after every change
// (also built with ThreadSanitizer, with the pool sources instrumented).
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/support/nvn_support.h"
#include "gfx/support/texture_support.h"
#include "support/gauges.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>
#include <vector>

using namespace zelk::nvn;
using nvn_test::at;
using nvn_test::call;
using nvn_test::GameStruct;

namespace {

// Slots are spaced wider than the largest pool, 15 * 0x1000 = 0xF000 bytes, so the last 0x1000
// bytes of a slot belong to no pool. The lookups at a slot's last byte depend on that gap.
constexpr uint64_t kSlot = 0x10000;
constexpr int kMakers = 4, kSlotsPerMaker = 8, kRounds = 400;

} // namespace

// Each maker owns a separate range of eight slots, so its model needs no lock and only the
// registry is contended. The lookers cannot know which pools are live at a given moment, so they
// check only what must hold for whatever hit they get.
TEST(NvnPoolStress, MakersAndLookersAgreeWithAMapModel) {
    nvn_test::install_procs();
    const uint64_t arena_size = kSlot * kMakers * kSlotsPerMaker;
    uint8_t* arena = nvn_test::GuestArena::get().take(arena_size, kSlot); // pools need guest memory
    const uint64_t base = at(arena);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bad_lookups{0}, lookups{0};

    std::vector<std::thread> lookers;
    for (int t = 0; t < 4; ++t)
        lookers.emplace_back([&, t] {
            std::mt19937_64 rng(t);
            while (!stop.load(std::memory_order_acquire)) {
                const uint64_t a = base + rng() % arena_size;
                PoolHit hit = pool_lookup(a);
                // Relaxed order is enough for both counters: they are read only after the threads
                // are joined. This one proves in the end that the lookers really ran.
                lookups.fetch_add(1, std::memory_order_relaxed);
                // A hit names a pool whose first byte is a slot's first byte at or below a.
                if (hit.pool && ((a - hit.offset - base) % kSlot != 0 || hit.offset >= kSlot))
                    bad_lookups.fetch_add(1, std::memory_order_relaxed);
            }
        });

    std::vector<std::thread> makers;
    std::atomic<int> disagreements{0};
    for (int m = 0; m < kMakers; ++m)
        makers.emplace_back([&, m] {
            GuestContext c{};
            std::mt19937 rng(100 + m);
            // Sized once and never grown, because the address of each element is the pool handle
            // passed to the calls.
            std::vector<GameStruct> pools(kSlotsPerMaker);
            std::map<uint64_t, uint64_t> model; // slot address -> pool size
            for (int round = 0; round < kRounds; ++round) {
                const int slot = static_cast<int>(rng() % kSlotsPerMaker);
                // Maker 2 with slot 3 gets index 2 * 8 + 3 = 19, which is base + 0x130000.
                const uint64_t address = base + kSlot * (m * kSlotsPerMaker + slot);
                GameStruct& pool = pools[slot];
                // An empty slot is always initialised. A live one is finalized about half the time
                // and otherwise initialised again in place, usually with another size, which
                // covers replacing a registry entry.
                if (model.count(address) && rng() % 2) {
                    call(c, "nvnMemoryPoolFinalize", {at(&pool)});
                    model.erase(address);
                } else {
                    const uint64_t size =
                        0x1000 * (1 + rng() % 15); // below the slot: its last byte is no pool's
                    GameStruct b;
                    call(c, "nvnMemoryPoolBuilderSetDefaults", {at(&b)});
                    call(c, "nvnMemoryPoolBuilderSetStorage", {at(&b), address, size});
                    if (call(c, "nvnMemoryPoolInitialize", {at(&pool), at(&b)}) != 1) disagreements++;
                    model[address] = size;
                    uint64_t buffer[6] = {};
                    GameStruct bb;
                    call(c, "nvnBufferBuilderSetDefaults", {at(&bb)});
                    // The buffer takes the upper half and ends exactly at the pool's end: a pool
                    // of 0x1000 bytes gets offset 0x800 and size 0x800.
                    call(c, "nvnBufferBuilderSetStorage", {at(&bb), at(&pool), size / 2, size / 2});
                    if (call(c, "nvnBufferInitialize", {at(buffer), at(&bb)}) != 1 ||
                        call(c, "nvnBufferMap", {at(buffer)}) != address + size / 2)
                        disagreements++;
                    call(c, "nvnBufferFinalize", {at(buffer)});
                }
                // All eight own slots are checked, not just the changed one, so a change that
                // disturbs a neighbour's entry shows up. Other makers' slots are left out because
                // they may change during the check.
                for (int s = 0; s < kSlotsPerMaker; ++s) {
                    const uint64_t a = base + kSlot * (m * kSlotsPerMaker + s);
                    auto it = model.find(a);
                    PoolHit first = pool_lookup(a), last = pool_lookup(a + kSlot - 1);
                    MemoryPool* want = it == model.end() ? nullptr : handle_obj<MemoryPool>(at(&pools[s]));
                    if (first.pool != want || last.pool != nullptr) disagreements++;
                    if (want && pool_lookup(a + it->second - 1).offset != it->second - 1) disagreements++;
                }
            }
            // The slot index is recovered from the address: index 19 % 8 gives slot 3 again.
            for (const auto& [address, size] : model)
                call(c, "nvnMemoryPoolFinalize", {at(&pools[(address - base) / kSlot % kSlotsPerMaker])});
        });
    // The makers are joined before the stop flag is set, so lookups keep running beside every
    // change.
    for (auto& t : makers)
        t.join();
    stop.store(true, std::memory_order_release);
    for (auto& t : lookers)
        t.join();
    EXPECT_EQ(disagreements.load(), 0);
    EXPECT_EQ(bad_lookups.load(), 0u);
    EXPECT_GT(lookups.load(), 0u);
    // Absolute zeros, not differences: each maker has finalized what its model still held.
    EXPECT_EQ(pool_registry_size(), 0u);
    EXPECT_EQ(qorn_test::gauge("nvn.memory_pools"), 0);
    EXPECT_EQ(qorn_test::gauge("nvn.memory_pools.bytes"), 0);
    EXPECT_EQ(qorn_test::gauge("nvn.buffers"), 0);
    EXPECT_EQ(qorn_test::gauge("nvn.memory_pools.finalized_alive"), 0);
}
