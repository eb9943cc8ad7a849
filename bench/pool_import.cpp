// Pool imports against the allocator's own path: importing 1, 16 and 64 MiB of host memory
// (host-pointer properties, allocate, bind) against alloc_buffer of a mapped random-access
// buffer plus a memcpy of the same bytes; and the copy-buffer fall-back's snapshot refresh and
// 4 KiB-block copy-back against plain memcpy and memcmp, on a headless lavapipe device.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bench_device.h"
#include "core/log.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/pool_import_state.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/vulkan/vk_device.h"

using namespace zelk;
using namespace zelk::gfx;
using namespace zelk::nvn;

namespace {

// Compares importing host memory into the GPU with allocating a buffer and copying, and the
// copy-buffer fall-back's refresh and copy-back with plain memcpy and memcmp. Main creates the
// device, lends it to the benchmarks through this non-owning pointer and brings up the GPU context
// before any of them runs. Host blocks must outlive whatever refers to them, so each benchmark
// releases its GPU side before freeing the block.
Device* device = nullptr;
constexpr uint64_t kMiB = 1ull << 20;

uint8_t* host_block(uint64_t bytes) {
    // aligned_alloc wants a size that is a multiple of the alignment, which whole MiB are (1 MiB
    // is 16 * 64 KiB). The fill touches every page, so first-touch faults stay out of the timings.
    // The caller releases the block with std::free.
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(0x10000, bytes));
    std::memset(p, 0x5A, bytes);
    return p;
}

void BM_Import(benchmark::State& state) {
    const uint64_t bytes = uint64_t(state.range(0)) * kMiB;
    uint8_t* block = host_block(bytes);
    auto pool = nvn::Ref<nvn::MemoryPool>::adopt(new nvn::MemoryPool);
    pool->storage = reinterpret_cast<uint64_t>(block);
    pool->size = bytes;
    {
        // An untimed trial import: if the first chunk got no memory, the benchmark is marked as
        // skipped and the loop below runs no passes, so a failed import is not reported as a fast
        // one.
        PoolGpu* plan = plan_pool_import(pool.get());
        if (!plan->chunks[0].memory) state.SkipWithError("the import failed");
        destroy_pool_gpu_now(plan);
    }
    for (auto _ : state) {
        PoolGpu* plan = plan_pool_import(pool.get());
        benchmark::DoNotOptimize(plan->chunks[0].memory);
        // Tear-down is timed too, as is free_buffer in the allocating counterpart, so both sides
        // cover a full round trip.
        destroy_pool_gpu_now(plan);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    // The pool holds the block's raw address, so it goes before the block does.
    pool.reset();
    std::free(block);
}

void BM_AllocAndCopy(benchmark::State& state) {
    const uint64_t bytes = uint64_t(state.range(0)) * kMiB;
    uint8_t* block = host_block(bytes);
    for (auto _ : state) {
        Buffer b;
        alloc_buffer(*device, bytes, 0x1FF, BUFFER_READBACK, b, "bench copy");
        std::memcpy(b.mapped, block, bytes);
        benchmark::DoNotOptimize(b.mapped);
        free_buffer(*device, b);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    std::free(block);
}

// A chunk on a copy buffer over 16 MiB of host memory.
struct CopyChunk {
    static constexpr uint64_t kBytes = 16 * kMiB;
    uint8_t* guest = host_block(kBytes);
    PoolChunk chunk;
    CopyChunk() {
        alloc_buffer(*device, kBytes, 0x1FF, BUFFER_READBACK, chunk.copy_buffer, "bench pool copy");
        // Another name for the copy buffer's handle, not a second allocation.
        chunk.buffer = chunk.copy_buffer.buffer;
        chunk.snapshot.resize(kBytes);
        chunk.host_src = reinterpret_cast<uint64_t>(guest);
        chunk.length = kBytes;
        // Comes last, since it needs the source address, the length, the buffer and the sized
        // snapshot in place.
        fill_copy(chunk);
    }
    ~CopyChunk() {
        // The chunk still holds the address of the guest block, so it is released first.
        release_chunk(chunk);
        std::free(guest);
    }
};

void BM_SnapshotRefresh(benchmark::State& state) {
    CopyChunk c;
    for (auto _ : state)
        fill_copy(c.chunk);
    state.SetBytesProcessed(int64_t(state.iterations() * CopyChunk::kBytes));
}

void BM_Memcpy(benchmark::State& state) {
    CopyChunk c;
    for (auto _ : state) {
        // Writes into the same kind of mapped buffer as the refresh does, so the two differ in the
        // work done and not in the memory.
        std::memcpy(c.chunk.copy_buffer.mapped, c.guest, CopyChunk::kBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * CopyChunk::kBytes));
}

// The GPU changed one byte in every 64th block: the compare runs over all of it.
void BM_CopyBack(benchmark::State& state) {
    CopyChunk c;
    // copy_back_writes takes no chunk as an argument, so this one has to be registered beforehand.
    add_to_copy_set(c.chunk);
    auto* mapped = static_cast<uint8_t*>(c.chunk.copy_buffer.mapped);
    uint8_t v = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new value each pass makes every touched byte differ from the pass before, also when it
        // wraps from 255 to 0.
        ++v;
        // The stride is 256 KiB, so 16 MiB gives 64 changed blocks out of 4096.
        for (uint64_t b = 0; b < CopyChunk::kBytes; b += 64 * 4096)
            mapped[b] = v;
        // No GPU work runs here: the CPU plays its part through the mapping, and both flags are
        // set again by hand before each pass, with the clock paused.
        import_state().copy_filled.store(true);
        c.chunk.copy_fresh = 1;
        state.ResumeTiming();
        copy_back_writes(true);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * CopyChunk::kBytes));
}

void BM_Memcmp(benchmark::State& state) {
    CopyChunk c;
    // memcmp may stop at the first difference, so this is a full-length reference as long as the
    // buffer and the snapshot hold the same bytes.
    for (auto _ : state)
        benchmark::DoNotOptimize(
            std::memcmp(c.chunk.copy_buffer.mapped, c.chunk.snapshot.data(), CopyChunk::kBytes));
    state.SetBytesProcessed(int64_t(state.iterations() * CopyChunk::kBytes));
}

} // namespace

BENCHMARK(BM_Import)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllocAndCopy)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotRefresh)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyBack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcmp)->Unit(benchmark::kMicrosecond);

// Written out instead of BENCHMARK_MAIN because the device and context must exist before the
// benchmarks run.
int main(int argc, char** argv) {
    open_log("pool_import_bench.log", LOG_WARN, 1, 0, 0);
    DeviceOptions options;
    options.validation = 0;
    options.headless = 1;
    std::string error;
    std::unique_ptr<Device> owned = bench::create_device(options, &error);
    if (!owned) {
        std::fprintf(stderr, "no device: %s\n", error.c_str());
        return 1;
    }
    device = owned.get();
    if (!nvn::bring_up(device, nullptr, nullptr, false)) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The context was brought up on the device, so it is torn down while the device still exists.
    nvn::tear_down_gpu_context();
    shut_down_device(*owned);
    return 0;
}
