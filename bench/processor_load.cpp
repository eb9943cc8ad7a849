// The thread sampler over 200 registered threads against the floor of its work: one read of
// every /proc/self/task/*/stat.
#include "diag/processor_load.h"
#include "kernel/kthread.h"
#include "platform/thread_stats.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Keeps n registered threads asleep for as long as the object lives. One condition variable serves
// both directions, ready and stop, which is why every signal is a notify_all.
struct ParkedThreads {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    int ready = 0;
    std::vector<std::thread> threads;
    explicit ParkedThreads(int n) {
        for (int i = 0; i < n; ++i)
            threads.emplace_back([this, i] {
                // The name lives in the thread's own frame until after it unregisters.
                std::string name = "bench-" + std::to_string(i);
                zelk::kernel::register_host_thread(name.c_str(), nullptr, 0);
                std::unique_lock<std::mutex> lock(m);
                ++ready;
                cv.notify_all();
                cv.wait(lock, [this] { return stop; });
                // Unlocked first, so that the threads can unregister without waiting for each
                // other.
                lock.unlock();
                zelk::kernel::unregister_host_thread();
            });
        // Returns only when all n have registered, so no benchmark samples a partial set.
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return ready == n; });
    }
    ~ParkedThreads() {
        {
            // Set under the lock, so no thread can miss it between testing stop and going to
            // sleep.
            std::lock_guard<std::mutex> lock(m);
            stop = true;
        }
        cv.notify_all();
        for (auto& t : threads)
            t.join();
    }
};

// Shared by both benchmarks, so they read the same 200 threads.
ParkedThreads& parked() {
    static ParkedThreads p(200);
    return p;
}

void BM_SampleThreadLoad(benchmark::State& state) {
    parked();
    for (auto _ : state)
        benchmark::DoNotOptimize(zelk::diag::sample_thread_load(10));
}
BENCHMARK(BM_SampleThreadLoad);

void BM_ReadEveryTaskStat(benchmark::State& state) {
    parked();
    std::string buf;
    for (auto _ : state) {
        for (uint64_t tid : zelk::platform::numeric_entries("/proc/self/task")) {
            std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
            std::getline(in, buf);
            benchmark::DoNotOptimize(buf);
        }
    }
}
BENCHMARK(BM_ReadEveryTaskStat);

} // namespace

BENCHMARK_MAIN();
