// Guest memory costs beside their natural references (run once as it is and once with
// ZELK_MEMORY_HEAP_SECTION=0 for the private heap):
// - first touch of lazily committed heap (one fault per 2 MiB block) against first-touch faults
//   on a plain anonymous mapping and on a plain mapping of a memory file, the heap's own backing
//   (one fault per page);
// - MapMemory (and the UnmapMemory that ends it) against a fresh anonymous mapping filled by
//   memcpy and unmapped again: the same first-touch work on a destination that was not there.
#include "guest/address_space.h"
#include "guest/heap.h"
#include "guest/memory_svc.h"

#include <benchmark/benchmark.h>
#include <velorecomp/ctx>

#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace zelk::mem;

constexpr uint64_t kTouchBytes = 64ull << 20;
constexpr uint64_t kHeapBytes = 8ull << 30;
constexpr uint64_t kLazyArea = 1ull << 30; // lazy-commit runs start here, fresh each iteration

bool set_up() {
    static const bool ok = [] {
        if (!init_memory(kHeapBytes, true) || !heap_create(kHeapBytes)) return false;
        GuestContext ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.x[1] = 256ull << 20;
        svc_set_heap_size(&ctx);
        return ctx.x[0] == 0;
    }();
    return ok;
}

void touch_pages(uint8_t* p, uint64_t bytes) {
    for (uint64_t off = 0; off < bytes; off += 4096)
        p[off] = 1;
    benchmark::ClobberMemory();
}

void BM_LazyHeapFirstTouch(benchmark::State& state) {
    if (!set_up()) return state.SkipWithError("guest memory could not be set up");
    uint64_t offset = kLazyArea;
    for (auto _ : state) {
        if (offset + kTouchBytes > kHeapBytes) {
            state.SkipWithError("heap exhausted");
            break;
        }
        state.PauseTiming();
        heap_commit(offset, kTouchBytes);
        state.ResumeTiming();
        touch_pages(reinterpret_cast<uint8_t*>(kHeapRegionBase + offset), kTouchBytes);
        state.PauseTiming();
        heap_decommit(offset, kTouchBytes);
        offset += kTouchBytes;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTouchBytes));
    state.counters["faults_per_2MiB"] = 1;
}
BENCHMARK(BM_LazyHeapFirstTouch)->Iterations(100)->Unit(benchmark::kMillisecond);

// huge:0 page-by-page faults (as the memory-file heap takes them), huge:1 transparent huge
// pages (what the private heap asks for).
void BM_PlainMmapFirstTouch(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        void* p = mmap(nullptr, kTouchBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        madvise(p, kTouchBytes, state.range(0) ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
        state.ResumeTiming();
        touch_pages(static_cast<uint8_t*>(p), kTouchBytes);
        state.PauseTiming();
        munmap(p, kTouchBytes);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTouchBytes));
    state.counters["faults_per_2MiB"] = 512;
}
BENCHMARK(BM_PlainMmapFirstTouch)
    ->ArgName("huge")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

// The same backing as the heap (a memory file), touched page by page without the block commit.
void BM_SharedFileFirstTouch(benchmark::State& state) {
    int fd = memfd_create("bench-file", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kTouchBytes)) != 0)
        return state.SkipWithError("memfd_create failed");
    for (auto _ : state) {
        state.PauseTiming();
        void* p = mmap(nullptr, kTouchBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        state.ResumeTiming();
        touch_pages(static_cast<uint8_t*>(p), kTouchBytes);
        state.PauseTiming();
        munmap(p, kTouchBytes);
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(kTouchBytes));
        state.ResumeTiming();
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTouchBytes));
    state.counters["faults_per_2MiB"] = 512;
}
BENCHMARK(BM_SharedFileFirstTouch)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_MapMemory(benchmark::State& state) {
    if (!set_up()) return state.SkipWithError("guest memory could not be set up");
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    const uint64_t src = kHeapRegionBase, dst = kStackRegionBase;
    memset(reinterpret_cast<void*>(src), 0x5A, size); // commits the source
    GuestContext ctx;
    for (auto _ : state) {
        memset(&ctx, 0, sizeof ctx);
        ctx.x[0] = dst;
        ctx.x[1] = src;
        ctx.x[2] = size;
        svc_map_memory(&ctx);
        if (ctx.x[0] != 0) {
            state.SkipWithError("MapMemory failed");
            break;
        }
        reinterpret_cast<volatile uint8_t*>(dst)[size - 1] = 1; // the guest uses the mapping
        ctx.x[0] = dst;
        ctx.x[1] = src;
        ctx.x[2] = size;
        svc_unmap_memory(&ctx);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_MapMemory)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

void BM_FreshMappingMemcpy(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> from(size, 0x5A);
    for (auto _ : state) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        memcpy(p, from.data(), size);
        static_cast<volatile uint8_t*>(p)[size - 1] = 1;
        benchmark::ClobberMemory();
        munmap(p, size);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FreshMappingMemcpy)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

} // namespace

BENCHMARK_MAIN();
