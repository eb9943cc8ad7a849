// get_int at the point of use against the pattern hot paths use instead: a function-local
// static read once. The ratio says how much a per-call read costs.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/config.h"

namespace {

__attribute__((noinline)) int64_t cached_value() {
    static const int64_t value = zelk::get_int("bench", "value", 0);
    return value;
}

void BM_CachedFunctionLocalStatic(benchmark::State& state) {
    zelk::set_setting("bench", "value", "42");
    for (auto _ : state)
        benchmark::DoNotOptimize(cached_value());
}
BENCHMARK(BM_CachedFunctionLocalStatic);

void BM_GetIntFromIni(benchmark::State& state) {
    zelk::set_setting("bench", "value", "42");
    for (auto _ : state)
        benchmark::DoNotOptimize(zelk::get_int("bench", "value", 0));
}
BENCHMARK(BM_GetIntFromIni);

void BM_GetIntDefault(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(zelk::get_int("bench", "absent", 7));
}
BENCHMARK(BM_GetIntDefault);

void BM_GetIntFromEnvironment(benchmark::State& state) {
    setenv("ZELK_BENCH_ENV_VALUE", "42", 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(zelk::get_int("bench", "env_value", 0));
}
BENCHMARK(BM_GetIntFromEnvironment);

// has_setting answers from the store on every call (no thread cache): the configuration mutex
// twice, and the store's one-time set-up check before each.
void BM_HasSettingFromStore(benchmark::State& state) {
    zelk::set_setting("bench", "value", "42");
    for (auto _ : state)
        benchmark::DoNotOptimize(zelk::has_setting("bench", "value"));
}
BENCHMARK(BM_HasSettingFromStore);

// Eight readers at once: every read takes the configuration mutex twice.
BENCHMARK(BM_GetIntFromIni)->Threads(8)->UseRealTime();
BENCHMARK(BM_CachedFunctionLocalStatic)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
