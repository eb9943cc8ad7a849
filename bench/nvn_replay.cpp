// Replay CPU time per command for a mix of clears, copies and uniform updates against the same
// Vulkan calls recorded directly (the reference, same run), and the barriers a frame of that mix
// costs with tracked barriers against full ones, counted in the reason tables.
#include <benchmark/benchmark.h>

#include "bench_device.h"

#include "core/config.h"
#include "core/metrics.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/nvn/record/cmd_writers.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/vulkan/vk_device.h"
#include "platform/process.h"

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace zelk;
using namespace zelk::nvn;

namespace {

constexpr uint64_t kPoolBytes = 1 << 20;
constexpr int kGroups = 100; // each: a clear, a copy, two uniform updates and a game barrier

using bench::device;

struct Setup {
    uint8_t* block = nullptr;
    Ref<MemoryPool> pool;
    Setup(const char* pass_barriers) {
        platform::set_env(env_name_for("nvn", "pass_barriers").c_str(), pass_barriers);
        invalidate_setting_cache();
        bring_up(&device(), nullptr, nullptr, false);
        reset_replay_statics();
        block = static_cast<uint8_t*>(std::aligned_alloc(0x10000, kPoolBytes));
        std::memset(block, 0, kPoolBytes);
        pool = Ref<MemoryPool>::adopt(new MemoryPool);
        pool->storage = pool->gpu_address = reinterpret_cast<uint64_t>(block);
        pool->size = kPoolBytes;
        pool_registry_insert(pool.get());
    }
    ~Setup() {
        finish();
        pool_registry_remove(pool.get());
        pool = {};
        tear_down_gpu_context();
        std::free(block);
        platform::unset_env(env_name_for("nvn", "pass_barriers").c_str());
        invalidate_setting_cache();
    }
    uint64_t base() const { return reinterpret_cast<uint64_t>(block); }
    Ref<CmdList> mix() const {
        auto l = Ref<CmdList>::adopt(new CmdList());
        const uint8_t data[64] = {1, 2, 3};
        for (int g = 0; g < kGroups; ++g) {
            const uint64_t at = base() + 0x1000 * uint64_t(g);
            write_clear_buffer(*l, at, 256, 0x01010101u * uint32_t(g));
            write_copy_buffer_to_buffer(*l, at, at + 0x400, 256, 0);
            write_update_uniform_buffer(*l, at + 0x800, 0x100, 0, 64, data);
            write_update_uniform_buffer(*l, at + 0x800, 0x100, 64, 64, data);
            write_barrier(*l, 0);
        }
        return l;
    }
};

constexpr int kCommands = kGroups * 5;

void BM_ReplayMix(benchmark::State& state) {
    Setup s("tracked");
    const Ref<CmdList> list = s.mix();
    for (auto _ : state) {
        uint64_t ns = 0;
        submit_and_wait([&](Frame& f) {
            ReplayState& rs = begin_replay(f);
            const uint64_t t0 = now_ns();
            run_list(rs, *list, 0);
            ns = now_ns() - t0;
            replay_end_submit(replay_state(), f);
        });
        state.SetIterationTime(double(ns) / 1e9);
    }
    state.SetItemsProcessed(state.iterations() * kCommands);
}

// The reference: the Vulkan calls the replay makes for the mix, recorded by hand with the same
// buffer lookups and the barriers the replay needs (after each fill and copy, one per update run).
void BM_DirectMix(benchmark::State& state) {
    Setup s("tracked");
    auto& vk = gfx::vk_entry_points;
    const uint8_t data[64] = {1, 2, 3};
    for (auto _ : state) {
        uint64_t ns = 0;
        submit_and_wait([&](Frame& f) {
            const uint64_t t0 = now_ns();
            for (int g = 0; g < kGroups; ++g) {
                const uint64_t at = s.base() + 0x1000 * uint64_t(g);
                const nvn::BufRef r = nvn::buffer_at(at, 256), d = nvn::buffer_at(at + 0x400, 256);
                vk.vkCmdFillBuffer(f.cmd, r.buffer, r.offset, 256, 0x01010101u * uint32_t(g));
                full_barrier(f.cmd, "bench", 1);
                const VkBufferCopy region{r.offset, d.offset, 256};
                vk.vkCmdCopyBuffer(f.cmd, r.buffer, d.buffer, 1, &region);
                full_barrier(f.cmd, "bench", 2);
                const nvn::BufRef u = nvn::buffer_at(at + 0x800, 64), u2 = nvn::buffer_at(at + 0x840, 64);
                vk.vkCmdUpdateBuffer(f.cmd, u.buffer, u.offset, 64, data);
                vk.vkCmdUpdateBuffer(f.cmd, u2.buffer, u2.offset, 64, data);
                full_barrier(f.cmd, "bench", 3);
            }
            ns = now_ns() - t0;
        });
        state.SetIterationTime(double(ns) / 1e9);
    }
    state.SetItemsProcessed(state.iterations() * kCommands);
}

// Barriers of one frame of the mix, from the reason tables.
void BM_BarriersPerFrame(benchmark::State& state, const char* pass_barriers) {
    Setup s(pass_barriers);
    const Ref<CmdList> list = s.mix();
    uint64_t full = 0, narrow = 0, frames = 0;
    for (auto _ : state) {
        const uint64_t f0 = reason_table(kFullBarriers).total(), n0 = reason_table(kNarrowedBarriers).total();
        std::vector<Ref<CmdList>> lists{list};
        wait_serial(submit(lists));
        full += reason_table(kFullBarriers).total() - f0;
        narrow += reason_table(kNarrowedBarriers).total() - n0;
        ++frames;
    }
    state.counters["full_per_frame"] = double(full) / double(frames);
    state.counters["narrow_per_frame"] = double(narrow) / double(frames);
}

} // namespace

BENCHMARK(BM_ReplayMix)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectMix)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BarriersPerFrame, tracked, "tracked")->Iterations(20);
BENCHMARK_CAPTURE(BM_BarriersPerFrame, full, "full")->Iterations(20);
BENCHMARK_MAIN();
