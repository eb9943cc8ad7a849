// The import worker against the render thread: a game thread queues 1000 pools (claims 0 -> 1,
// the worker's 1 -> 3) while the render thread resolves them (1 -> 4, or waits for 3 -> 2). Each
// pool is planned once, and stopping and starting again leaves no allocation behind. Built
// twice: against the library, and with the pool sources instrumented under ThreadSanitizer.
#include "gfx/support/gpu_support.h"

#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/memory/pool_registry.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include "gfx/support/vk_tsan_suppressions.h"

namespace {

using namespace zelk;
using nvn::MemoryPool;
using nvn::Ref;

class PoolImportRace : public gputest::GpuTest {};

TEST_F(PoolImportRace, TheWorkerAndTheRenderThreadPlanEachPoolOnce) {
    up();
    constexpr int kPools = 1000;
    constexpr uint64_t kBytes = 0x1000;
    auto* block = static_cast<uint8_t*>(std::aligned_alloc(0x10000, 0x400000));
    std::memset(block, 0, kPools * kBytes);
    const int64_t allocs = vktest::gauge("vk.memory_allocs");
    for (int round = 0; round < 2; ++round) {
        std::vector<Ref<MemoryPool>> pools;
        for (int i = 0; i < kPools; ++i) {
            auto p = Ref<MemoryPool>::adopt(new MemoryPool);
            p->storage = p->gpu_address = reinterpret_cast<uint64_t>(block) + uint64_t(i) * kBytes;
            p->size = kBytes;
            nvn::pool_registry_insert(p.get());
            pools.push_back(p);
        }
        std::thread game([&] {
            for (auto& p : pools)
                nvn::queue_pool_import(p.get());
        });
        nvn::run_on_render_thread([&] {
            for (auto& p : pools)
                EXPECT_TRUE(nvn::buffer_at(p->storage, 64).covers);
        });
        game.join();
        nvn::run_on_render_thread([&] {
            for (auto& p : pools)
                EXPECT_TRUE(nvn::buffer_at(p->storage + 8, 64).covers);
        });
        EXPECT_EQ(nvn::plan_count(), size_t(kPools)) << "a pool was planned twice";
        nvn::run_on_render_thread(nvn::stop_pool_imports);
        EXPECT_EQ(nvn::plan_count(), 0u);
        for (auto& p : pools)
            nvn::pool_registry_remove(p.get());
        pools.clear();
        nvn::finish();
        EXPECT_EQ(vktest::gauge("vk.memory_allocs"), allocs);
    }
    std::free(block);
}

} // namespace
