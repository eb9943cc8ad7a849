// Costs of the NVN entry points beside their references in the same run: a getter called
// through its thunk against a direct call of the same body and against an empty HLE thunk;
// nvnDeviceGetProcAddress against std::unordered_map::find over the same 544 names.
#include "gfx/nvn/api/nvn_proc_table.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/start/nvn_back_end.h"
#include "guest/hle_thunks.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string_view>
#include <unordered_map>

namespace {

__attribute__((noinline)) void empty_thunk(GuestContext* c) {
    benchmark::DoNotOptimize(c);
}

// A live buffer object: nvnBufferGetSize answers its size.
uint64_t g_buffer[6] = {0x7800001000, 0x100, 0, 0x4E58425546ull, 0, 0};

void setup() {
    // The lambda runs only when control first reaches this static, so later calls to setup(),
    // including repeat runs of a benchmark, install and register nothing again.
    static bool done = [] {
        zelk::nvn::install_nvn_shell();
        zelk::nvn::register_nvn_procs();
        return true;
    }();
    (void)done;
}

void BM_GetterThroughThunk(benchmark::State& state) {
    setup();
    const uint64_t a = zelk::nvn::nvn_proc_address("nvnBufferGetSize");
    GuestContext c{};
    for (auto _ : state) {
        // The argument and the observed result share x[0], so the buffer address is stored again
        // before each call. Set once outside the loop, it could reach the second call already
        // overwritten by the first answer.
        c.x[0] = reinterpret_cast<uint64_t>(g_buffer);
        call_indirect(&c, a);
        benchmark::DoNotOptimize(c.x[0]);
    }
}

void BM_GetterDirectBody(benchmark::State& state) {
    setup();
    // Being volatile, the pointer is read again on each call, so the compiler cannot bind the call
    // to a known target or inline it.
    GuestFn volatile body = zelk::find_host_symbol("nvnBufferGetSize");
    GuestContext c{};
    for (auto _ : state) {
        c.x[0] = reinterpret_cast<uint64_t>(g_buffer);
        body(&c);
        benchmark::DoNotOptimize(c.x[0]);
    }
}

void BM_EmptyHleThunk(benchmark::State& state) {
    // The benchmark library may enter this function several times while it settles the iteration
    // count. The static keeps the registration to one and the address the same.
    static const uint64_t a = zelk::register_hle_function("bench_nvn_empty_thunk", empty_thunk);
    GuestContext c{};
    for (auto _ : state)
        call_indirect(&c, a);
}

void BM_GetProcAddressThroughThunk(benchmark::State& state) {
    setup();
    const uint64_t a = zelk::nvn::nvn_proc_address("nvnDeviceGetProcAddress");
    GuestContext c{};
    size_t i = 0;
    for (auto _ : state) {
        c.x[0] = 0;
        c.x[1] = reinterpret_cast<uint64_t>(zelk::nvn::nvn_proc_row(i).name);
        call_indirect(&c, a);
        benchmark::DoNotOptimize(c.x[0]);
        // A compare wraps the index, which keeps a division out of the timed loop: with 544 rows,
        // 543 goes back to 0.
        i = i + 1 == zelk::nvn::nvn_proc_count() ? 0 : i + 1;
    }
}

void BM_UnorderedMapFindSameNames(benchmark::State& state) {
    std::unordered_map<std::string_view, uint64_t> map;
    for (size_t i = 0; i < zelk::nvn::nvn_proc_count(); ++i)
        map.emplace(zelk::nvn::nvn_proc_row(i).name, i);
    size_t i = 0;
    for (auto _ : state) {
        const char* name = zelk::nvn::nvn_proc_row(i).name;
        // The length is measured inside the timed loop because the thunk, too, is handed only a
        // pointer to the name.
        auto it = map.find(std::string_view(name, std::strlen(name)));
        benchmark::DoNotOptimize(it);
        i = i + 1 == zelk::nvn::nvn_proc_count() ? 0 : i + 1;
    }
}

} // namespace

BENCHMARK(BM_GetterThroughThunk);
BENCHMARK(BM_GetterDirectBody);
BENCHMARK(BM_EmptyHleThunk);
BENCHMARK(BM_GetProcAddressThroughThunk);
BENCHMARK(BM_UnorderedMapFindSameNames);
BENCHMARK_MAIN();
