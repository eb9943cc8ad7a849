// Costs of the guest-call paths, each beside its natural reference in the same run:
// call_indirect (flat hit, per-thread cache hit, hash hit, HLE thunk) against a direct call
// through a function pointer and an unordered_map lookup plus call; host_import's cached path
// against an empty call; guest_svc into an empty handler.
#include "guest/hle_thunks.h"
#include "guest/lifted_module.h"
#include "kernel/svc_table.h"

#include <benchmark/benchmark.h>

#include <unordered_map>

namespace {

// Reaches the same tiny function by several routes, so that the difference between two results is
// the cost of the route and not of the work at its end. The call_indirect, host_import and
// guest_svc benchmarks first call setup(), which fills the global tables and registers them once
// for the whole process. Each run then passes its own zeroed GuestContext, whose x[0] this
// function raises by one; the empty call and the empty system call leave it alone.
__attribute__((noinline)) void leaf(GuestContext* c) {
    c->x[0] += 1;
}
__attribute__((noinline)) void empty_call(GuestContext* c) {
    benchmark::DoNotOptimize(c);
}

constexpr uint64_t kFlat = 0x7100000100;   // multiple of 4 in the flat range
constexpr uint64_t kCached = 0x7100000102; // not a multiple of 4: cache, then hash
// The two differ only in bit 22 (0x400000). If the cache came to pick its slots so that they no
// longer collide, BM_CallIndirectHashHit would measure cache hits instead.
constexpr uint64_t kHashA = 0x7000000000;  // these two share a cache slot, so alternating
constexpr uint64_t kHashB = 0x7000400000;  // between them always reaches the hash

LiftedFunction g_fns[] = {{0x7600000000, leaf}};
// The first entry takes index 0, so bench_import is symbol 1, as in VELORECOMP_IMPORT_ID(1, 1).
// Its name matches the one in g_def, whose address is that of leaf in g_fns.
LiftedSymbol g_syms[] = {{"", 0, 0, 0}, {"bench_import", 0, 0, 0}};
LiftedSymbol g_def[] = {{"bench_import", 0x7600000000, 1, 0}};
LiftedModule g_importer{}, g_exporter{};
uint64_t g_thunk = 0;

void setup() {
    // The library may enter a benchmark function several times while it settles the iteration
    // count; the static keeps the registrations from being repeated.
    static bool done = [] {
        zelk::register_lifted_function(kFlat, leaf);
        zelk::register_lifted_function(kCached, leaf);
        zelk::register_lifted_function(kHashA, leaf);
        zelk::register_lifted_function(kHashB, leaf);
        g_thunk = zelk::register_hle_function("bench_thunk", leaf);
        g_exporter.name = "exporter";
        g_exporter.index = 2;
        g_exporter.base = 0x7600000000;
        g_exporter.text_end = 0x7600001000;
        g_exporter.functions = g_fns;
        g_exporter.function_count = 1;
        g_exporter.symbols = g_def;
        g_exporter.symbol_count = 1;
        g_importer.name = "importer";
        g_importer.index = 1;
        g_importer.base = 0x7700000000;
        g_importer.text_end = 0x7700001000;
        g_importer.symbols = g_syms;
        g_importer.symbol_count = 2;
        zelk::register_lifted_module(nullptr, &g_exporter, 3);
        zelk::register_lifted_module(nullptr, &g_importer, 3);
        zelk::kernel::register_svc(0x90, [](GuestContext*) {});
        return true;
    }();
    (void)done;
}

void BM_DirectPointerCall(benchmark::State& state) {
    GuestContext c{};
    // Volatile makes the compiler load the pointer on each pass, so it cannot turn this into a
    // direct call to leaf.
    GuestFn volatile f = leaf;
    for (auto _ : state)
        f(&c);
    benchmark::DoNotOptimize(c.x[0]);
}

void BM_UnorderedMapLookupAndCall(benchmark::State& state) {
    std::unordered_map<uint64_t, GuestFn> map;
    // The keys step by 4 from 0x7100000000, so kFlat is the entry for i = 64 (4 * 64 = 0x100) and
    // find() cannot return end().
    for (uint64_t i = 0; i < 10000; ++i)
        map[0x7100000000 + 4 * i] = leaf;
    GuestContext c{};
    for (auto _ : state)
        map.find(kFlat)->second(&c);
    benchmark::DoNotOptimize(c.x[0]);
}

void BM_CallIndirectFlatHit(benchmark::State& state) {
    setup();
    GuestContext c{};
    for (auto _ : state)
        call_indirect(&c, kFlat);
    benchmark::DoNotOptimize(c.x[0]);
}

void BM_CallIndirectCacheHit(benchmark::State& state) {
    setup();
    GuestContext c{};
    for (auto _ : state)
        call_indirect(&c, kCached);
    benchmark::DoNotOptimize(c.x[0]);
}

void BM_CallIndirectHashHit(benchmark::State& state) {
    setup();
    GuestContext c{};
    for (auto _ : state) {
        call_indirect(&c, kHashA);
        call_indirect(&c, kHashB);
    }
    // Each pass makes two calls, so 1000 iterations count as 2000 items. The time per iteration
    // covers both and must be halved to compare with the other call_indirect results.
    state.SetItemsProcessed(state.iterations() * 2);
    benchmark::DoNotOptimize(c.x[0]);
}

void BM_CallIndirectHleThunk(benchmark::State& state) {
    setup();
    GuestContext c{};
    for (auto _ : state)
        call_indirect(&c, g_thunk);
    benchmark::DoNotOptimize(c.x[0]);
}

void BM_EmptyCall(benchmark::State& state) {
    GuestContext c{};
    void (*volatile f)(GuestContext*) = empty_call;
    for (auto _ : state)
        f(&c);
}

void BM_HostImportCached(benchmark::State& state) {
    setup();
    GuestContext c{};
    // The first 1 is the importer's index from setup(), the second the symbol's place in g_syms;
    // resolving here keeps that cost out of the loop.
    host_import(&c, VELORECOMP_IMPORT_ID(1, 1)); // resolve once
    for (auto _ : state)
        host_import(&c, VELORECOMP_IMPORT_ID(1, 1));
    benchmark::DoNotOptimize(c.x[0]);
}

void BM_GuestSvcEmptyHandler(benchmark::State& state) {
    setup();
    GuestContext c{};
    for (auto _ : state)
        guest_svc(&c, 0x90);
}

} // namespace

// Benchmarks run in the order of registration, which puts each reference ahead of the paths
// measured against it.
BENCHMARK(BM_DirectPointerCall);
BENCHMARK(BM_UnorderedMapLookupAndCall);
BENCHMARK(BM_CallIndirectFlatHit);
BENCHMARK(BM_CallIndirectCacheHit);
BENCHMARK(BM_CallIndirectHashHit);
BENCHMARK(BM_CallIndirectHleThunk);
BENCHMARK(BM_EmptyCall);
BENCHMARK(BM_HostImportCached);
BENCHMARK(BM_GuestSvcEmptyHandler);
BENCHMARK_MAIN();
