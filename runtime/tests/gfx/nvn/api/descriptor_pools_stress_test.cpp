// Eight threads registering samplers into one pool while readers hold the pool shared and read
// its entries and its memory pool, then Finalize while the readers still run. The same cases
// build under ThreadSanitizer with the pool sources instrumented.
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/api/sampler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using namespace zelk::nvn;

namespace {

TEST(DescriptorPoolStress, RegistrationsAgainstSharedReadersAndFinalize) {
    auto* memory = new MemoryPool;
    memory->size = 0x10000;
    NvnHandle memory_struct{reinterpret_cast<uint64_t>(memory), kNvnTag, kTypeMemoryPool};
    alignas(16) uint8_t pool_struct[32] = {};
    const uint64_t ps = reinterpret_cast<uint64_t>(pool_struct);
    constexpr int32_t kCount = 64;
    ASSERT_TRUE(sampler_pool_initialize(ps, reinterpret_cast<uint64_t>(&memory_struct), 0, kCount));
    // The render side keeps its own reference, as a recorded command does.
    Ref<SamplerPool> held = Ref<SamplerPool>::share(handle_obj<SamplerPool>(ps));

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            uint64_t sum = 0;
            while (!stop.load(std::memory_order_acquire)) {
                std::shared_lock lock(held->lock);
                for (const SamplerRecord& e : held->entries)
                    sum += e.min_filter;
                if (held->memory_pool) sum += held->memory_pool->size;
                sum += held->recent_ids.size();
                reads.fetch_add(1, std::memory_order_relaxed);
                lock.unlock();
                std::this_thread::yield(); // readers must not starve the writers of the lock
            }
            EXPECT_NE(sum, 1u);
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w)
        writers.emplace_back([&, w] {
            std::mt19937 rng{uint32_t(w)};
            alignas(8) uint8_t state[48] = {};
            for (int i = 0; i < 3000; ++i) {
                state[0] = uint8_t(rng());
                sampler_pool_register(ps, int32_t(rng() % kCount),
                                      sampler_record(reinterpret_cast<uint64_t>(state)));
            }
        });
    for (std::thread& t : writers)
        t.join();
    EXPECT_EQ(held->registrations, 8u * 3000u);
    // Full at 8192, then trimmed by 4096 on every 4096th registration after that: 24000 leaves
    // 8192 after 20480, then 4097 + 3519.
    EXPECT_EQ(held->recent_ids.size(), 7616u);
    // Finalize drops the pool's memory pool reference while the readers hold the pool shared.
    while (reads.load() < 10)
        std::this_thread::yield();
    sampler_pool_finalize(ps);
    const uint64_t after = reads.load();
    while (reads.load() < after + 10)
        std::this_thread::yield();
    stop.store(true, std::memory_order_release);
    for (std::thread& t : readers)
        t.join();
    EXPECT_FALSE(held->memory_pool);
    EXPECT_EQ(handle_obj<SamplerPool>(ps), nullptr);
    EXPECT_EQ(memory->refs.load(), 1u) << "only the memory pool struct's reference is left";
    release_obj(memory);
}

} // namespace
