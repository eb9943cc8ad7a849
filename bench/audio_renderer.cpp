// The renderer's two per-frame costs: an update at large object counts (512 voices, 64 effects,
// 24 sub-mixes) against a memcpy of the same input bytes, and one empty frame (generation,
// hand-off, the processor's run) of a renderer; both also read against their frame periods
// (16.7 ms for a game frame, 5 ms for an audio frame).
#include "services/audren/Dsp/audio_processor.h"
#include "services/audren/Server/render_loop.h"
#include "services/audren/Server/render_system.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace au = zelk::audren;

namespace {

constexpr uint32_t kVoices = 512, kEffects = 64, kSubmixes = 24, kSinks = 2, kRev = 11;

au::RendererParameters params() {
    au::RendererParameters p;
    p.sample_rate = 48000;
    p.sample_count = 240;
    p.mix_buffer_count = 48;
    p.submix_count = kSubmixes;
    p.voice_count = kVoices;
    p.sink_count = kSinks;
    p.effect_count = kEffects;
    p.revision = 0x30564552u + (kRev << 24);
    return p;
}

template <typename T>
void put(std::vector<uint8_t>& b, size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

// Every voice in use and playing (its wave buffers already sent), every mix in use with one
// buffer, routed to the final mix, effects of the plain type, device sinks.
std::vector<uint8_t> update_input() {
    const uint32_t pools = 4 * kVoices + kEffects, mixes = kSubmixes + 1;
    const uint32_t sizes[10] = {params().revision, 16,           32 * pools,         368 * kVoices, 112 * kVoices,
                                192 * kEffects,    32 + 2352 * mixes, 320 * kSinks, 16,            0};
    uint32_t total = 64;
    for (int i = 1; i < 10; ++i) total += sizes[i];
    std::vector<uint8_t> in(total, 0);
    std::memcpy(in.data(), sizes, sizeof sizes);
    put<uint32_t>(in, 60, total);
    size_t at = 64;
    put<uint32_t>(in, at, params().revision);
    at += 16 + 32 * pools;
    for (uint32_t i = 0; i < kVoices; ++i) put<uint32_t>(in, at + 112 * i, i);
    at += 112 * kVoices;
    for (uint32_t i = 0; i < kVoices; ++i) {
        const size_t v = at + 368 * i;
        in[v + 9] = 1;
        in[v + 11] = 2;
        put<uint32_t>(in, v + 12, 48000);
        put<uint32_t>(in, v + 24, 1);
        put<uint32_t>(in, v + 60, 1);
        for (int b = 0; b < 4; ++b) in[v + 96 + 56 * b + 26] = 1;
        put<int32_t>(in, v + 92, -1);
        put<int32_t>(in, v + 320, int32_t(i));
    }
    at += 368 * kVoices + 192 * kEffects;
    put<uint32_t>(in, at + 4, mixes);
    at += 32;
    for (uint32_t m = 0; m < mixes; ++m) {
        const size_t r = at + 2352 * m;
        put<float>(in, r, 1.0f);
        put<uint32_t>(in, r + 8, 1);
        in[r + 12] = 1;
        put<int32_t>(in, r + 16, int32_t(m));
        put<int32_t>(in, r + 2340, m ? 0 : 0x7FFFFFFF);
        put<int32_t>(in, r + 2344, -1);
    }
    at += 2352 * mixes;
    for (uint32_t k = 0; k < kSinks; ++k) {
        in[at + 320 * k] = 1;
        in[at + 320 * k + 1] = 1;
    }
    return in;
}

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
