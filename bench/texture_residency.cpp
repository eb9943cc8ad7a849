// A demotion pass over 10 000 pool textures (collect them from the pools, keep the candidates,
// sort them longest idle first, walk them) against std::sort of 10 000 (idle, pointer) pairs.
// The records pass every demotion test but have no device, so the walk demotes nothing and the
// pass covers all of them, the worst case for its scan.
#include "gfx/nvn/replay/replay_state.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/textures/residency_passes.h"
#include "gfx/nvn/textures/residency_settings.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_pool.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace zelk;
using namespace zelk::nvn;

namespace {

// Times demote_idle_textures on a pool of made-up textures, and a plain sort of the same idle
// times as its yardstick. The pool is built once, on first use, and building it also sets the
// residency clock and the video heap figures, so pools() has to be called before a pass is timed.
// The image handles are just numbers and must never reach a Vulkan call.
constexpr int kTextures = 10000;
constexpr uint32_t kNow = 50'000'000;

VideoHeapFigures at_85_percent() {
    // The last two figures are 850 MiB and 1000 MiB, which gives the 85 percent of the name.
    return {true, 0, 0, 850ull << 20, 1000ull << 20};
}

struct Pools {
    Ref<TexturePool> pool;
    // idle[i] belongs to entries[i]; BM_SortIdlePairs relies on the two staying in step.
    std::vector<uint32_t> idle;
    Pools() {
        pool = Ref<TexturePool>::adopt(new TexturePool);
        std::mt19937 rng(7);
        for (int i = 0; i < kTextures; ++i) {
            auto* t = new Texture;
            t->id = uint32_t(i);
            t->host_address = 0x100000 + uint64_t(i) * 0x100000;
            t->dirty.store(0);
            auto* g = new gpu::TexGpu;
            // Counting from 1 keeps the first handle from being VK_NULL_HANDLE.
            g->image.image = reinterpret_cast<VkImage>(uintptr_t(i + 1));
            g->width = g->height = 1024;
            // 11 levels are the full chain from 1024 down to 1.
            g->level_count = 11;
            g->byte_size = 1 << 22;
            g->content_valid = 1;
            g->usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                       VK_IMAGE_USAGE_SAMPLED_BIT;
            g->current_layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
            // Idle times run from 61000 to 1060999 ms. kNow is larger than any of them, so the
            // subtraction below cannot wrap; last uses fall between 48939001 and 49939000.
            const uint32_t idle_ms = 61000 + rng() % 1000000;
            idle.push_back(idle_ms);
            g->last_use_ms.store(kNow - idle_ms);
            t->gpu = g;
            TexturePoolEntry e;
            // adopt takes over the reference that new created, so the pool entry becomes the owner
            // of the texture.
            e.texture = Ref<Texture>::adopt(t);
            pool->entries.push_back(std::move(e));
        }
        set_residency_clock(kNow);
        set_video_heap_source(at_85_percent);
    }
};

Pools& pools() {
    // The object is never deleted, so no destructor runs at exit on textures with made-up handles.
    static Pools* p = new Pools;
    return *p;
}

void BM_DemotionPass(benchmark::State& state) {
    // Called for its side effects, as the pass itself reads nothing from p.
    Pools& p = pools();
    Frame frame;
    frame.replay = &replay_state();
    for (auto _ : state) {
        demote_idle_textures(frame);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kTextures);
    (void)p;
}
BENCHMARK(BM_DemotionPass);

void BM_SortIdlePairs(benchmark::State& state) {
    Pools& p = pools();
    std::vector<std::pair<uint32_t, Texture*>> pairs;
    for (int i = 0; i < kTextures; ++i)
        pairs.emplace_back(p.idle[size_t(i)], p.pool->entries[size_t(i)].texture.get());
    for (auto _ : state) {
        // Each iteration sorts a new copy, since a second sort of the same vector would meet data
        // already in order. The copy is part of the measured time.
        std::vector<std::pair<uint32_t, Texture*>> v = pairs;
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kTextures);
}
BENCHMARK(BM_SortIdlePairs);

} // namespace

BENCHMARK_MAIN();
