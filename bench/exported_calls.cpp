// Exported calls as the game executable makes them: this program links the shipped shared
// library (libqorn_rt.so), so every call goes through the PLT and the runtime's data through
// the GOT, as in a real title. call_indirect's flat path (the table filled here the way the
// runtime's registration fills it), the same path inline from the guest ABI header
// (velorecomp_call_indirect: the table read from the program's own copies of the variables, no
// call into the library), and guest_mrs of the counter frequency, each beside a direct call
// through a function pointer in the same run.
#include <velorecomp/ctx>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr uint64_t kFlatBase = 0x7100000000ull; // the flat range's first guest address
constexpr uint64_t kEntries = 0x1000;
constexpr uint64_t kGuest = kFlatBase + 0x100;

__attribute__((noinline)) void leaf(GuestContext* c) {
    c->x[0] += 1;
}

bool fill_flat_table() {
    static const bool done = [] {
        auto* table = static_cast<uint32_t*>(std::calloc(kEntries, sizeof(uint32_t)));
        uint64_t f = reinterpret_cast<uintptr_t>(&leaf);
        uint64_t host = f - 0x1000; // entries are 32-bit offsets from a host base below the code
        table[(kGuest - kFlatBase) >> 2] = static_cast<uint32_t>(f - host);
        nx_fn_flat_host = host;
        __atomic_store_n(&nx_fn_flat, table, __ATOMIC_RELEASE);
        __atomic_store_n(&nx_fn_flat_n, kEntries, __ATOMIC_RELEASE);
        return true;
    }();
    return done;
}

void BM_DirectPointerCall(benchmark::State& state) {
    GuestContext c{};
    GuestFn volatile f = leaf;
    for (auto _ : state)
        f(&c);
    benchmark::DoNotOptimize(c.x[0]);
}
BENCHMARK(BM_DirectPointerCall);

void BM_SharedCallIndirectFlatHit(benchmark::State& state) {
    fill_flat_table();
    GuestContext c{};
    for (auto _ : state)
        call_indirect(&c, kGuest);
    benchmark::DoNotOptimize(c.x[0]);
    if (c.x[0] != static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("the flat entry did not reach the function");
}
BENCHMARK(BM_SharedCallIndirectFlatHit);

void BM_SharedInlineCallFlatHit(benchmark::State& state) {
    fill_flat_table();
    GuestContext c{};
    uint64_t volatile address = kGuest; // read each time, as a computed call's target is
    for (auto _ : state)
        velorecomp_call_indirect(&c, address);
    benchmark::DoNotOptimize(c.x[0]);
    if (c.x[0] != static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("the flat entry did not reach the function");
}
BENCHMARK(BM_SharedInlineCallFlatHit);

void BM_SharedGuestMrsFrequency(benchmark::State& state) {
    GuestContext c{};
    uint64_t sum = 0;
    for (auto _ : state)
        sum += guest_mrs(&c, VELORECOMP_SYSREG_CNTFRQ_EL0);
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_SharedGuestMrsFrequency);

} // namespace

BENCHMARK_MAIN();
