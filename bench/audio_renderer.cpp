// The renderer's two per-frame costs: an update at large object counts (512 voices, 64 effects,
// 24 sub-mixes, 2 sinks; the input of tests/audio/renderer_input.h) against a memcpy of the same
// input bytes, and one empty frame (generation, hand-off, the processor's run) of a renderer;
// both also read against their frame periods (16.7 ms for a game frame, 5 ms for an audio frame).
#include "services/audren/Dsp/audio_processor.h"
#include "services/audren/Server/render_loop.h"
#include "services/audren/Server/render_system.h"

#include "audio/renderer_input.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace au = zelk::audren;

namespace {

using renderer_input::params;
using renderer_input::update_input;

std::unique_ptr<au::AudioRenderSystem> make_system() {
    auto s = std::make_unique<au::AudioRenderSystem>(nullptr, nullptr);
    const uint64_t size = au::work_buffer_size(params());
    s->initialize(params(), std::vector<uint8_t>(size_t(size)), 0, size, 0, 0);
    return s;
}

void BM_RequestUpdateLargeCounts(benchmark::State& state) {
    auto s = make_system();
    const std::vector<uint8_t> in = update_input();
    std::vector<uint8_t> out(0x40000);
    for (auto _ : state) {
        const uint32_t r = s->update(in.data(), in.size(), out.data(), out.size(), nullptr, 0);
        if (r != 0) state.SkipWithError("update refused");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_RequestUpdateLargeCounts);

void BM_MemcpyOfTheUpdateInput(benchmark::State& state) {
    const std::vector<uint8_t> in = update_input();
    std::vector<uint8_t> copy(in.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), in.data(), in.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_MemcpyOfTheUpdateInput);

// Generation under the system lock, the hand-off into the processor's slot, the processor's run
// of the list (its ClearMixBufferCommand) and its frame-done reply.
void BM_EmptyFrame(benchmark::State& state) {
    auto s = make_system();
    s->start();
    au::AudioProcessor processor;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> guard(s->lock);
            au::render_system_frame(*s, processor);
        }
        processor.run_frame();
        benchmark::DoNotOptimize(processor.receive());
    }
}
BENCHMARK(BM_EmptyFrame);

} // namespace

BENCHMARK_MAIN();
