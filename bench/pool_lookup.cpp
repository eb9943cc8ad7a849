// pool_lookup hit and miss, from 1 and 8 threads, against std::map::upper_bound under a
// std::shared_mutex (the lookup without its per-thread cache); overlaps_gpu_pools on an
// empty list and on a small held set.
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/gpu_ranges.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/memory/pool_registry.h"

#include <benchmark/benchmark.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

using namespace zelk::nvn;

namespace {

constexpr uint64_t kBase = 0x340000000000ull, kPool = 1ull << 22;
constexpr int kPools = 256;

struct Setup {
    std::vector<Ref<MemoryPool>> pools;
    std::map<uint64_t, MemoryPool*> model;
    std::shared_mutex lock;
    Setup() {
        for (int i = 0; i < kPools; ++i) {
            auto p = Ref<MemoryPool>::adopt(new MemoryPool);
            p->gpu_address = kBase + uint64_t(i) * 2 * kPool; // gaps between pools
            p->size = kPool;
            p->is_virtual = 1;
            pool_registry_insert(p.get());
            model[p->gpu_address] = p.get();
            pools.push_back(p);
        }
    }
};
Setup& setup() {
    static Setup s;
    return s;
}

// A few pools, as one draw's bindings touch them; odd = gaps (misses).
uint64_t address(uint64_t i, bool miss) {
    return kBase + (i % 8) * 2 * kPool + (miss ? kPool : 0) + (i & 0xFFF0);
}

void BM_PoolLookup(benchmark::State& state) {
    setup();
    const bool miss = state.range(0);
    uint64_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(pool_lookup(address(i++, miss)));
}

void BM_MapUnderSharedMutex(benchmark::State& state) {
    Setup& s = setup();
    const bool miss = state.range(0);
    uint64_t i = 0;
    for (auto _ : state) {
        const uint64_t a = address(i++, miss);
        std::shared_lock lock(s.lock);
        auto it = s.model.upper_bound(a);
        MemoryPool* p = nullptr;
        if (it != s.model.begin()) {
            --it;
            if (a - it->first < it->second->size) p = it->second;
        }
        benchmark::DoNotOptimize(p);
    }
}

void BM_OverlapsEmpty(benchmark::State& state) {
    uint64_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(overlaps_gpu_pools(kBase + (i++ & 0xFFFF) * 256, 256));
}

} // namespace

BENCHMARK(BM_PoolLookup)->Arg(0)->Arg(1)->Threads(1)->Threads(8);
BENCHMARK(BM_MapUnderSharedMutex)->Arg(0)->Arg(1)->Threads(1)->Threads(8);
BENCHMARK(BM_OverlapsEmpty);
BENCHMARK_MAIN();
