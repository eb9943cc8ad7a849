// One CPU touch of a 4 KiB page of held compute output: the page is armed by the submission
// end, the read faults through the write watch into the fetch (a one-time copy on the GPU and
// its fence wait), then the read goes on. The reference in the same run: a raw mprotect,
// SIGSEGV and mprotect round trip on one page.
#include <benchmark/benchmark.h>

#include "core/config.h"
#include "gfx/nvn/be/gpu_context.h"
#include "gfx/nvn/nvn_pools.h"
#include "gfx/nvn/pool_registry.h"
#include "gfx/nvn/pools/compute_out.h"
#include "gfx/nvn/pools/gpu_ranges.h"
#include "gfx/pool_import.h"
#include "gfx/vk_device.h"
#include "gfx/vk_entry_points.h"
#include "guest/heap.h"

#include <csignal>
#include <memory>

#include <sys/mman.h>

using namespace zelk;
using namespace zelk::nvn::be;

namespace {

constexpr uint64_t kHeap = 0x7800000000ull, kPage = 4096;

struct Setup {
    std::unique_ptr<gfx::Device> device;
    Ref<MemoryPool> pool;
    gfx::Buffer held;
    Setup() {
        mem::heap_create(16ull << 20);
        mem::heap_commit(0, 16ull << 20);
        gfx::DeviceOptions o;
        o.validation = 0;
        o.headless = 1;
        device = gfx::create_device(o);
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
            register_compute_out(pool->gpu_address, kPage, held.buffer, 0, gfx::buffer_at(pool->gpu_address, kPage), f.serial);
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
    for (auto _ : state) {
        state.PauseTiming();
        s.hold_page();
        state.ResumeTiming();
        sum += page[0]; // faults, fetches, retries
    }
    benchmark::DoNotOptimize(sum);
    if (!gpu_ranges_count() && copy_back_counters().touch_count < uint64_t(state.iterations()))
        state.SkipWithError("the reads did not go through the fault path");
}
BENCHMARK(BM_FaultPathFetch)->UseRealTime();

uint8_t* g_raw = nullptr;
void raw_handler(int, siginfo_t* info, void*) {
    auto p = reinterpret_cast<uintptr_t>(info->si_addr) & ~(kPage - 1);
    mprotect(reinterpret_cast<void*>(p), kPage, PROT_READ | PROT_WRITE);
}

void BM_RawProtectFaultRoundTrip(benchmark::State& state) {
    if (!g_raw) g_raw = static_cast<uint8_t*>(mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    struct sigaction sa {}, old{};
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

} // namespace

BENCHMARK_MAIN();
