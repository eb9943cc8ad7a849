// The per-frame hook with 128 queued play events against popping the same events from the ring
// alone; PlaySource::poll against copying one InputState.
#include "hid/input_source.h"
#include "hid/play_event.h"
#include "play/play_mode.h"
#include "play/play_runtime.h"
#include "play/play_source.h"

#include <benchmark/benchmark.h>

using namespace zelk;

namespace {

// Measures what the per-frame hook costs beyond taking its events off the queue, and what a poll
// costs beyond copying the state it fills. The first pair refills the shared event queue with 128
// events, on key codes 4 to 11, while the clock is paused; the second pair works on local objects.
void queue_events() {
    for (int i = 0; i < 128; ++i)
        hid::push_play_event(hid::make_key_event(i & 1, 4 + (i & 7), 0, 0, false, uint64_t(i)));
}

void BM_RingPopOnly(benchmark::State& state) {
    hid::PlayEvent batch[128];
    for (auto _ : state) {
        state.PauseTiming();
        queue_events();
        state.ResumeTiming();
        benchmark::DoNotOptimize(hid::take_play_events(batch, 128));
    }
}
BENCHMARK(BM_RingPopOnly);

void BM_FrameHookWith128Events(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles on an
    // iteration count, and the start must run once.
    static bool started = play::start(play::StartOptions{});
    benchmark::DoNotOptimize(started);
    for (auto _ : state) {
        state.PauseTiming();
        queue_events();
        state.ResumeTiming();
        benchmark::DoNotOptimize(play::on_game_frame());
    }
}
BENCHMARK(BM_FrameHookWith128Events);

void BM_InputStateCopy(benchmark::State& state) {
    hid::InputState a, b;
    for (auto _ : state) {
        // Letting the addresses escape, with the clobber below, keeps the compiler from dropping
        // the repeated copy.
        benchmark::DoNotOptimize(&a);
        b = a;
        benchmark::DoNotOptimize(&b);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_InputStateCopy);

void BM_PlaySourcePoll(benchmark::State& state) {
    hid::PlaySettings settings;
    hid::InputMapper mapper(settings);
    play::PlaySource source(&mapper);
    hid::InputState out;
    for (auto _ : state) {
        // Each poll starts from a fresh state, and that reset is part of the measured time.
        out = hid::InputState{};
        source.poll(out);
        benchmark::DoNotOptimize(&out);
    }
}
BENCHMARK(BM_PlaySourcePoll);

} // namespace

BENCHMARK_MAIN();
