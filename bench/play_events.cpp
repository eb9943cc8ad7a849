// Play events: pushing and draining the ring against a std::mutex and std::deque of the same
// records (the reference), and one key press and release through handle_play_event to the
// binding mapper.
#include "hid/input_mapper.h"
#include "hid/play_event.h"
#include "hid/play_host.h"

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <mutex>

using namespace zelk::hid;

namespace {

constexpr size_t kBatch = 128;

void BM_RingPushTake(benchmark::State& state) {
    auto ring = std::make_unique<PlayEventRing>();
    PlayEvent e = make_key_event(true, 4, 'a', 0, false, 1);
    PlayEvent out[kBatch];
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i)
            ring->push(e);
        benchmark::DoNotOptimize(ring->take(out, kBatch));
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
}
BENCHMARK(BM_RingPushTake);

void BM_MutexDequeReference(benchmark::State& state) {
    std::mutex mutex;
    std::deque<PlayEvent> queue;
    PlayEvent e = make_key_event(true, 4, 'a', 0, false, 1);
    PlayEvent out[kBatch];
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) {
            std::lock_guard<std::mutex> lock(mutex);
            if (queue.size() == 4096) queue.pop_front();
            queue.push_back(e);
        }
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        while (!queue.empty() && n < kBatch) {
            out[n++] = queue.front();
            queue.pop_front();
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
}
BENCHMARK(BM_MutexDequeReference);

// A key press and its release through the router to a mapper holding the factory-sized set of
// bindings (35); two events per iteration.
void BM_KeyThroughRouter(benchmark::State& state) {
    PlaySettings s;
    for (int i = 0; i < 35; ++i)
        s.bindings.push_back({{1, 4 + i}, 0, uint8_t(1 + i % 20), kTriggerPress, 0});
    InputMapper mapper(s, 1);
    auto host = std::make_unique<PlayHost>();
    host->mapper = &mapper;
    PlayEvent down = make_key_event(true, 10, 'g', 0, false, 0),
              up = make_key_event(false, 10, 'g', 0, false, 0);
    uint64_t now = 1;
    for (auto _ : state) {
        handle_play_event(*host, down, now++);
        handle_play_event(*host, up, now++);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * 2));
}
BENCHMARK(BM_KeyThroughRouter);

} // namespace

BENCHMARK_MAIN();
