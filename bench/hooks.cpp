// Hook dispatch, write-watch faults and unmapped-access redirects, each beside its natural
// reference: an empty call, a raw mprotect + SIGSEGV + mprotect loop, a plain load.
#include <benchmark/benchmark.h>

#include "core/config.h"
#include "guest/address_space.h"
#include "guest/guest_interface.h"
#include "guest/heap.h"
#include "guest/hook_registry.h"
#include "guest/unmapped_access.h"
#include "guest/write_watch.h"

#include <algorithm>
#include <csignal>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace zelk;

// Kept out of line so the loop pays for a real call and return. Passing both arguments through
// DoNotOptimize makes the compiler produce them, as it must for a dispatch call.
__attribute__((noinline)) int32_t empty_call(GuestContext* ctx, uint64_t site) {
    benchmark::DoNotOptimize(ctx);
    benchmark::DoNotOptimize(site);
    return 0;
}

// Shared hook body that does no work, so a hit measures the dispatch around it.
int32_t answer_zero(GuestContext*, uint64_t, void*) {
    return 0;
}

void BM_EmptyCall(benchmark::State& state) {
    GuestContext ctx{};
    for (auto _ : state)
        benchmark::DoNotOptimize(empty_call(&ctx, 0x7100001000));
}
BENCHMARK(BM_EmptyCall);

void BM_HookDispatchNoHook(benchmark::State& state) {
    // The library may call a benchmark function several times while it settles the iteration
    // count, so a static initialiser adds the hooks only once. They sit at 0x7100100000 to
    // 0x7100100FC0, and the site probed below, 0x7100001000, is not among them.
    static bool once = [] {
        // A realistic table: hooks at other sites of the same kind.
        for (uint64_t i = 0; i < 64; ++i)
            add_midhook(0x7100100000 + 0x40 * i, answer_zero, nullptr);
        return true;
    }();
    benchmark::DoNotOptimize(once);
    GuestContext ctx{};
    for (auto _ : state)
        benchmark::DoNotOptimize(nx_site_midhook(&ctx, 0x7100001000));
}
BENCHMARK(BM_HookDispatchNoHook);

void BM_HookDispatchOneHook(benchmark::State& state) {
    // Nothing removes hooks, so in a full run this one joins the 64 added above; filtered to run
    // alone, it has the table to itself.
    static uint32_t id = add_midhook(0x7100002000, answer_zero, nullptr);
    benchmark::DoNotOptimize(id);
    GuestContext ctx{};
    for (auto _ : state)
        benchmark::DoNotOptimize(nx_site_midhook(&ctx, 0x7100002000));
}
BENCHMARK(BM_HookDispatchOneHook);

// --- Write faults: 64 pages made read-only with one call, then written one after another ---
constexpr size_t kPages = 64;
constexpr uint64_t kPageBytes = 0x1000;

uint8_t* g_raw = nullptr;
// Rounds the faulting address down to its page (an offset of 0x3010 gives 0x3000) and makes that
// page writable. Returning runs the store again, which now succeeds.
void raw_handler(int, siginfo_t* info, void*) {
    auto page = reinterpret_cast<uintptr_t>(info->si_addr) & ~(kPageBytes - 1);
    mprotect(reinterpret_cast<void*>(page), kPageBytes, PROT_READ | PROT_WRITE);
}

void BM_RawProtectFaultLoop(benchmark::State& state) {
    if (!g_raw)
        g_raw = static_cast<uint8_t*>(
            mmap(nullptr, kPages * kPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    struct sigaction sa {
    }, old{};
    sa.sa_sigaction = raw_handler;
    // SA_SIGINFO selects the three-argument handler, which needs si_addr to find the page.
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &sa, &old);
    for (auto _ : state) {
        // Protecting the whole block again makes each of the 64 stores below fault once, so an
        // iteration costs 64 signals and 65 mprotect calls.
        mprotect(g_raw, kPages * kPageBytes, PROT_READ);
        for (size_t p = 0; p < kPages; ++p)
            reinterpret_cast<volatile uint8_t*>(g_raw)[p * kPageBytes] = 1;
    }
    // The handler is process-wide, so the previous one goes back before other benchmarks take
    // their own faults.
    sigaction(SIGSEGV, &old, nullptr);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPages));
}
BENCHMARK(BM_RawProtectFaultLoop);

// Creates each region on first use and keeps it for later runs. The heap is attempted once, and a
// failure is remembered as null. Each region spans 0x40000 bytes, so the one at 0x100000 ends well
// before the one at 0x200000.
mem::ww::WatchRegion* watch_region(bool coalesce) {
    static mem::ww::WatchRegion* regions[2] = {};
    if (!regions[coalesce]) {
        static bool heap = mem::heap_create(0x1000000) && mem::heap_commit(0, 0x1000000) &&
                           mem::ensure_heap_committed(mem::kHeapRegionBase, 0x1000000);
        if (!heap) return nullptr;
        set_setting("memory", "write_watch_coalesce", coalesce ? "true" : "false");
        regions[coalesce] = mem::ww::watch_writes(mem::kHeapRegionBase + (coalesce ? 0x100000 : 0x200000),
                                                  kPages * kPageBytes, coalesce ? "bench-coalesce" : "bench");
    }
    // The last watch_writes decides coalescing for every region: the runs without it come
    // first and make their region first.
    return regions[coalesce];
}

void BM_WriteWatchFill(benchmark::State& state) {
    mem::ww::WatchRegion* r = watch_region(state.range(0) != 0);
    if (!r) {
        state.SkipWithError("no guest heap");
        return;
    }
    uint64_t faults = mem::ww::watch_stats().opened_faults;
    for (auto _ : state) {
        // The writes open the pages, so they are armed again on every pass.
        mem::ww::ww_arm_pages(r, 0, kPages);
        for (size_t p = 0; p < kPages; ++p)
            reinterpret_cast<volatile uint8_t*>(r->base)[p * kPageBytes] = 1;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPages));
    // Faults since the start of this run, per pass: 64 means one per page, and fewer means that
    // one fault opened several pages.
    state.counters["faults_per_fill"] = static_cast<double>(mem::ww::watch_stats().opened_faults - faults) /
                                        static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_WriteWatchFill)->Arg(0)->Arg(1)->ArgName("coalesce");

// --- One unmapped read, redirected for one single step, against a plain load ---
__attribute__((noinline)) void lifted_read(GuestContext* ctx) {
    // A single load with its address in rcx and its result in rax. The "+c" constraint tells the
    // compiler that rcx may come back changed. Staying out of line gives the function one address
    // for lifted_list to report.
    uint64_t address = ctx->x[1], value = 0;
    asm volatile("movq (%%rcx), %%rax" : "=a"(value), "+c"(address) : : "memory");
    ctx->x[0] = value;
}
mem::LiftedStarts lifted_list() {
    return {reinterpret_cast<uint64_t>(&lifted_read)};
}

// Uses the same lifted_read as the redirect benchmark, but on a mapped word, so the difference
// between the two is the cost of the redirect.
void BM_PlainLoad(benchmark::State& state) {
    static uint64_t word = 5;
    GuestContext ctx{};
    ctx.x[1] = reinterpret_cast<uint64_t>(&word);
    for (auto _ : state) {
        lifted_read(&ctx);
        benchmark::DoNotOptimize(ctx.x[0]);
    }
}
BENCHMARK(BM_PlainLoad);

void BM_UnmappedRedirect(benchmark::State& state) {
    static bool ready = [] {
        set_setting("memory", "unmapped_reserve_mb", "0");
        mem::set_lifted_starts_source(lifted_list);
        mem::publish_lifted_starts(mem::build_lifted_starts());
        mem::setup_unmapped_access();
        return mem::unmapped_access_enabled();
    }();
    if (!ready) {
        state.SkipWithError("no unmapped-access handler");
        return;
    }
    // Static because its address is handed over as the current guest context and must stay valid
    // after this function returns.
    static GuestContext guest{};
    set_current_guest_ctx(&guest);
    GuestContext ctx{};
    // Address 0x20 lies in the lowest page, normally left unmapped. lifted_read leaves x[1] alone,
    // so every iteration reads there again.
    ctx.x[1] = 0x20;
    for (auto _ : state) {
        lifted_read(&ctx);
        benchmark::DoNotOptimize(ctx.x[0]);
    }
}
BENCHMARK(BM_UnmappedRedirect);

} // namespace
BENCHMARK_MAIN();
