// The pool mirror's submission start when nothing was written and no bind missed, over 64
// mirrored pools, against a loop that only touches the same mirrors (the flag exchange and the
// wanted test each mirror needs at least), on a headless lavapipe device over a real guest heap.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "bench_device.h"
#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/mirror_state.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/vulkan/vk_device.h"
#include "guest/heap.h"
#include "guest/write_watch.h"

using namespace zelk;
using namespace zelk::nvn;

namespace {

constexpr uint64_t kHeap = 0x7800000000ull;
constexpr uint64_t kPoolBytes = 1ull << 20;
std::vector<Ref<MemoryPool>> g_pools;

void BM_MirrorBeginSubmitNothingWritten(benchmark::State& state) {
    Frame frame; // nothing is recorded while no page was written or wanted
    frame.replay = &replay_state();
    run_on_render_thread([&] {
        for (auto _ : state)
            mirror_begin_submit(frame, true);
    });
    state.counters["mirrors"] = double(mirror_count());
}

void BM_TouchMirrors(benchmark::State& state) {
    std::vector<PoolMirror*> list = mirror_globals().mirrors;
    for (auto _ : state) {
        uint64_t any = 0;
        for (PoolMirror* m : list) {
            any += m->watch->written_flag.exchange(0, std::memory_order_acq_rel);
            any += m->has_wanted;
            any += m->queued_list.size();
        }
        benchmark::DoNotOptimize(any);
    }
}

} // namespace

BENCHMARK(BM_MirrorBeginSubmitNothingWritten);
BENCHMARK(BM_TouchMirrors);

int main(int argc, char** argv) {
    open_log("pool_mirror_bench.log", LOG_WARN, 1, 0, 0);
    if (!mem::heap_create(256ull << 20) || !mem::heap_commit(0, 256ull << 20)) return 1;
    set_setting("nvn", "pool_mirror_mb", "256");
    set_setting("nvn", "mirror_new_per_present", "0");
    set_setting("nvn", "mirror_chunks_per_present", "0");
    gfx::DeviceOptions options;
    options.validation = 0;
    options.headless = 1;
    std::string error;
    std::unique_ptr<gfx::Device> owned = bench::create_device(options, &error);
    if (!owned) {
        std::fprintf(stderr, "no device: %s\n", error.c_str());
        return 1;
    }
    if (!bring_up(owned.get(), nullptr, nullptr, false)) return 1;
    for (int i = 0; i < 64; ++i) {
        auto p = Ref<MemoryPool>::adopt(new MemoryPool);
        p->storage = p->gpu_address = kHeap + uint64_t(i) * 2 * kPoolBytes;
        p->size = kPoolBytes;
        pool_registry_insert(p.get());
        g_pools.push_back(p);
    }
    // One bind each makes the mirrors; two submissions copy and arm the bound pages.
    submit_and_wait([](Frame&) {
        for (auto& p : g_pools)
            mirror_buffer_at(p->gpu_address, 64 * 1024, kBindVertex);
    });
    submit_and_wait([](Frame&) {});
    submit_and_wait([](Frame&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& p : g_pools)
        pool_registry_remove(p.get());
    g_pools.clear();
    tear_down_gpu_context();
    gfx::shut_down_device(*owned);
    return 0;
}
