// One renderer frame of the DSP: 32/96/192 PCM16 voices at 32 kHz into a 48 kHz renderer
// (quality 0 and 1), two biquads each, sends to the 6 buffers of the final mix, a 6 -> 2
// downmix and the device sink's conversion (without a device). Generation and processing are
// timed together and read as a fraction of the 5.76 ms frame budget, beside the estimators'
// predicted total for the same list as a fraction of its 2304000-tick budget
// ("predicted_of_budget").
#include "services/audren/Dsp/Command/command_list.h"
#include "services/audren/Server/command_generator.h"
#include "services/audren/Server/render_system.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace au = zelk::audren;

namespace {

struct FrameSystem {
    au::AudioRenderSystem s{nullptr, nullptr};
    std::vector<int16_t> samples = std::vector<int16_t>(32000);
    FrameSystem(uint32_t voices, uint8_t quality) {
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(8000 * std::sin(double(i) * 0.05));
        au::RendererParameters p;
        p.sample_rate = 48000;
        p.sample_count = 240;
        p.mix_buffer_count = 6;
        p.voice_count = voices;
        p.sink_count = 1;
        p.submix_count = 1;
        p.revision = 0x3B564552; // REV11
        const uint64_t size = au::work_buffer_size(p);
        s.initialize(p, std::vector<uint8_t>(size_t(size)), 0, size, 0, 0);
        au::MixInfo& final_mix = s.mixes.mixes()[0];
        final_mix.in_use = 1;
        final_mix.mix_id = 0;
        final_mix.volume = 1.0f;
        final_mix.buffer_count = 6;
        final_mix.sample_rate = 48000;
        auto sink = std::make_unique<au::DeviceSink>(s.upsamplers.get());
        sink->in_use = 1;
        const uint32_t inputs = 6;
        std::memcpy(sink->parameter + 256, &inputs, 4);
        for (uint8_t i = 0; i < 6; ++i) sink->parameter[260 + i] = i;
        s.sinks[0] = std::move(sink);
        for (uint32_t i = 0; i < voices; ++i) {
            au::VoiceInfo& v = s.voices[i];
            v.in_use = 1;
            v.node_id = 0x10000000u | (i << 16);
            v.priority = 1;
            v.channel_count = 1;
            v.channel_resource_ids[0] = int32_t(i);
            v.sample_format = 2;
            v.sample_rate = 32000;
            v.pitch = 1.0f;
            v.volume = 0.5f;
            v.previous_volume = 0.5f;
            v.option_byte = quality;
            v.mix_id = 0;
            v.play_state = au::kPlayStarted;
            v.wave_buffer_count = 1;
            v.filters[0] = v.filters[1] = {1, 0.2f, 0.3f, 0.1f, 0.5f, -0.2f};
            v.wave_buffers[0].samples.forced_dsp_address = reinterpret_cast<uint64_t>(samples.data());
            v.wave_buffers[0].samples.size = samples.size() * 2;
            v.wave_buffers[0].end = int32_t(samples.size());
            v.wave_buffers[0].loop = 1;
            v.wave_buffers[0].loop_count = -1; // for ever
            v.wave_buffers[0].sent = 0;
            for (int b = 0; b < 6; ++b) s.channel_resources[i].mix_volumes[b] = s.channel_resources[i].previous_mix_volumes[b] = 0.3f;
        }
    }
};

void BM_DspFrame(benchmark::State& state) {
    FrameSystem fs(uint32_t(state.range(0)), uint8_t(state.range(1)));
    uint64_t predicted = 0, commands = 0;
    for (auto _ : state) {
        au::CommandList list(240, 48000, fs.s.mix_buffer_storage, 12);
        au::AudioCommandBuffer b(list, {5, 240, 6});
        au::CommandGenerator(fs.s, b, 2).generate();
        for (auto& c : list.commands)
            if (c->enabled) c->process(list);
        predicted = b.total;
        commands = list.commands.size();
        benchmark::DoNotOptimize(fs.s.mix_buffer_storage.data());
    }
    state.counters["commands"] = double(commands);
    state.counters["predicted_of_budget"] = double(predicted) / 2304000.0;
}
BENCHMARK(BM_DspFrame)->ArgsProduct({{32, 96, 192}, {0, 1}})->Unit(benchmark::kMicrosecond);

} // namespace
BENCHMARK_MAIN();
