// One CPU touch of a 4 KiB page of held compute output: the page is armed by the submission
// end, the read faults through the write watch into the fetch (a one-time copy on the GPU and
// its fence wait), then the read goes on. The reference in the same run: a raw mprotect,
// SIGSEGV and mprotect round trip on one page.
// And the guard of one draw's bindings with compute output live elsewhere: through the output
// memo, against guarding every bound slot (what [nvn] out_memo off does).
#include <benchmark/benchmark.h>

#include "bench_device.h"
#include "core/config.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/compute_out.h"
#include "gfx/nvn/memory/gpu_ranges.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/nvn/replay/compute_guard.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "guest/heap.h"
#include "platform/process.h"

#include <csignal>
#include <memory>

#include <sys/mman.h>

using namespace zelk;
using namespace zelk::nvn;

namespace {

constexpr uint64_t kHeap = 0x7800000000ull, kPage = 4096;

struct Setup {
    std::unique_ptr<gfx::Device> device;
    Ref<MemoryPool> pool;
    gfx::Buffer held;
    Setup() {
        // Every touch takes the fault path: a pool the CPU reads often would go eager.
        platform::set_env(env_name_for("nvn", "compute_out_fault_eager").c_str(), "false");
        invalidate_setting_cache();
        mem::heap_create(16ull << 20);
        mem::heap_commit(0, 16ull << 20);
        gfx::DeviceOptions o;
        o.validation = 0;
        o.headless = 1;
        device = bench::create_device(o);
        bring_up(device.get(), nullptr, nullptr, false);
        install_compute_out();
        pool = Ref<MemoryPool>::adopt(new MemoryPool);
        pool->storage = pool->gpu_address = kHeap + 0x100000;
        pool->size = 0x10000;
        pool_registry_insert(pool.get());
        gfx::alloc_buffer(*device, kPage, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                          gfx::BUFFER_DEVICE_LOCAL, held, "bench held output");
    }
    // A held row over the page, deferred and armed by its submission's end.
    void hold_page() {
        submit_and_wait([this](Frame& f) {
            register_compute_out(pool->gpu_address, kPage, held.buffer, 0,
                                 nvn::buffer_at(pool->gpu_address, kPage), f.serial);
            compute_out_submit_end(f);
        });
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_FaultPathFetch(benchmark::State& state) {
    Setup& s = setup();
    auto* page = reinterpret_cast<volatile uint8_t*>(s.pool->gpu_address);
    uint64_t sum = 0;
    const CopyBackCounters before = copy_back_counters();
    for (auto _ : state) {
        state.PauseTiming();
        s.hold_page();
        state.ResumeTiming();
        sum += page[0]; // faults, fetches, retries
    }
    benchmark::DoNotOptimize(sum);
    const CopyBackCounters after = copy_back_counters();
    state.counters["fetches"] = double(after.touch_count - before.touch_count);
    state.counters["deferred"] = double(after.deferred - before.deferred);
    if (after.touch_count - before.touch_count < uint64_t(state.iterations()))
        state.SkipWithError("the reads did not all go through the fault path");
}
BENCHMARK(BM_FaultPathFetch)->UseRealTime();

uint8_t* g_raw = nullptr;
void raw_handler(int, siginfo_t* info, void*) {
    auto p = reinterpret_cast<uintptr_t>(info->si_addr) & ~(kPage - 1);
    mprotect(reinterpret_cast<void*>(p), kPage, PROT_READ | PROT_WRITE);
}

void BM_RawProtectFaultRoundTrip(benchmark::State& state) {
    if (!g_raw)
        g_raw = static_cast<uint8_t*>(
            mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    struct sigaction sa {
    }, old{};
    sa.sa_sigaction = raw_handler;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &sa, &old);
    uint64_t sum = 0;
    for (auto _ : state) {
        mprotect(g_raw, kPage, PROT_NONE);
        sum += reinterpret_cast<volatile uint8_t*>(g_raw)[0];
    }
    sigaction(SIGSEGV, &old, nullptr);
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_RawProtectFaultRoundTrip)->UseRealTime();

// 16 vertex buffers and 16 uniform buffers of two stages bound, 64 held outputs between them
// (inside the held bounds, so that no test is rejected by the bounds alone).
void bind_draw_slots() {
    ReplayState& rs = replay_state();
    static int program = 0;
    rs.stages[0] = rs.stages[1] = &program;
    for (uint32_t k = 0; k < 16; ++k) {
        rs.vertex[k] = {0x340000000000ull + 0x10000 * k, 0x1000};
        rs.uniform[0][k] = {0x340000100000ull + 0x100 * k, 0x100};
        rs.uniform[1][k] = {0x340000200000ull + 0x100 * k, 0x100};
    }
    nvn::BufRef ref;
    ref.covers = true;
    for (uint64_t i = 0; i < 64; ++i)
        register_compute_out(0x340000008000ull + 0x10000 * i, 0x1000, VK_NULL_HANDLE, 0, ref);
}

void BM_GuardDrawWithMemo(benchmark::State& state) {
    bind_draw_slots();
    for (auto _ : state)
        guard_draw_bindings(replay_state());
}
BENCHMARK(BM_GuardDrawWithMemo);

void BM_GuardDrawEverySlot(benchmark::State& state) {
    bind_draw_slots();
    const ReplayState& rs = replay_state();
    for (auto _ : state) {
        for (const BufBinding& v : rs.vertex)
            guard_compute_out_replay(replay_state(), v.address, v.size, true, kCbDrawVertex);
        for (uint32_t s = 0; s < 5; ++s)
            for (uint32_t k = 0; k < 16; ++k) {
                if (!rs.stages[s]) continue;
                guard_compute_out_replay(replay_state(), rs.uniform[s][k].address, rs.uniform[s][k].size,
                                         true, kCbDrawVertex);
                guard_compute_out_replay(replay_state(), rs.storage[s][k].address, rs.storage[s][k].size,
                                         false, kCbDrawStorage);
            }
        for (const BufBinding& x : rs.xfb)
            guard_compute_out_replay(replay_state(), x.address, x.size, false, kCbDrawStorage);
    }
}
BENCHMARK(BM_GuardDrawEverySlot);

} // namespace

BENCHMARK_MAIN();
