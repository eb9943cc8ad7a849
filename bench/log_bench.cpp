// Logging costs. A message below the log level against an empty call of the same shape; and
// lines per second from 8 threads through the asynchronous and the synchronous writer, against
// fprintf + fflush of an equally long line to one shared file. The throughput figures include
// draining everything to the file.
#include "core/log.h"
#include "platform/clock.h"
#include "platform/thread_info.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace zelk;

namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 20000;

const std::string& bench_log_path() {
    static const std::string p =
        "/tmp/qorn_log_bench_" + std::to_string(platform::current_thread_id()) + ".log";
    return p;
}

void open_bench_log(int32_t async, uint32_t level) {
    LogOptions o;
    o.path = bench_log_path();
    o.level = level;
    o.echo = 0;
    o.keep_previous = 0;
    o.async = async;
    o.repeat_limit = 0;
    open_log_file(o, false);
}

__attribute__((noinline)) void empty_call(int level, const char* category, const char* format, ...) {
    benchmark::DoNotOptimize(level);
    benchmark::DoNotOptimize(category);
    benchmark::DoNotOptimize(format);
}

void BM_EmptyCall(benchmark::State& state) {
    int i = 0;
    for (auto _ : state)
        empty_call(LOG_DEBUG, "bench", "value %d", ++i);
}
BENCHMARK(BM_EmptyCall);

void BM_LogFilteredOut(benchmark::State& state) {
    open_bench_log(1, LOG_INFO);
    int i = 0;
    for (auto _ : state)
        log_message(LOG_DEBUG, "bench", "value %d", ++i);
}
BENCHMARK(BM_LogFilteredOut);

template <class Body> void run_threads(benchmark::State& state, Body body) {
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                platform::set_current_thread_name("bench");
                for (int i = 0; i < kLinesPerThread; ++i)
                    body(t, i);
            });
        for (auto& th : threads)
            th.join();
        flush_log_now();
    }
    state.SetItemsProcessed(state.iterations() * kThreads * kLinesPerThread);
}

void BM_LogLines8ThreadsAsync(benchmark::State& state) {
    open_bench_log(1, LOG_INFO);
    run_threads(state, [](int t, int i) {
        log_message(LOG_INFO, "bench", "thread %d line %d of the benchmark", t, i);
    });
}
BENCHMARK(BM_LogLines8ThreadsAsync)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LogLines8ThreadsSync(benchmark::State& state) {
    open_bench_log(0, LOG_INFO);
    run_threads(state, [](int t, int i) {
        log_message(LOG_INFO, "bench", "thread %d line %d of the benchmark", t, i);
    });
}
BENCHMARK(BM_LogLines8ThreadsSync)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: every thread formats a line of the same shape and writes it with fprintf and
// fflush to one shared file (stdio locks the stream per call).
void BM_FprintfFflush8Threads(benchmark::State& state) {
    std::FILE* f = std::fopen((bench_log_path() + ".ref").c_str(), "w");
    const uint64_t origin = platform::perf_counter();
    run_threads(state, [&](int t, int i) {
        std::fprintf(f, "[%10.6f %c t%lu %s] %s: thread %d line %d of the benchmark\n",
                     double(platform::perf_counter() - origin) / 1e9, 'I',
                     static_cast<unsigned long>(platform::current_thread_id()),
                     platform::current_thread_name(), "bench", t, i);
        std::fflush(f);
    });
    std::fclose(f);
    std::remove((bench_log_path() + ".ref").c_str());
}
BENCHMARK(BM_FprintfFflush8Threads)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    flush_log_now();
    std::remove(bench_log_path().c_str());
    return 0;
}
