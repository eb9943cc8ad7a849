// One renderer frame of the DSP: 32/96/192 voices at 32 kHz (half PCM16, half ADPCM) into a
// 48 kHz renderer (quality 0 and 1), two biquads each, sends to the 6 buffers of the final mix,
// a delay, a reverb, a 3D reverb and a limiter on the final mix, a 6 -> 2 downmix and the
// device sink's conversion (without a device). Generation and processing are timed together
// and read as a fraction of the 5.76 ms frame budget, beside the estimators' predicted total
// for the same list as a fraction of its 2304000-tick budget ("predicted_of_budget").
//
// Throughput beside sox on the same samples: 10 s of a 32 kHz tone resampled to 48 kHz by the
// data-source command (quality 0) and by `sox rate`, and filtered by a biquad command and by
// `sox biquad` with the same coefficients (sox's times include its start-up, about a
// millisecond).
#include "services/audren/Dsp/Command/biquad_commands.h"
#include "services/audren/Dsp/Command/command_list.h"
#include "services/audren/Dsp/Command/data_source_command.h"
#include "services/audren/Server/command_generator.h"
#include "services/audren/Server/render_system.h"
#include "services/audren/Utils/span_io.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace au = zelk::audren;

namespace {

// One renderer with its voices, sink and effects filled in directly, without an update request.
// Voices keep raw addresses into samples, adpcm and coefficients, so an instance must stay where
// it was built, outlive the frames it renders, and leave those vectors unresized.
struct FrameSystem {
    au::AudioRenderSystem s{nullptr, nullptr};
    std::vector<int16_t> samples = std::vector<int16_t>(32000);
    // 4000 ADPCM frames of 8 bytes: one header byte and seven bytes holding 14 samples.
    std::vector<uint8_t> adpcm = std::vector<uint8_t>(8 * 4000);
    int16_t coefficients[16] = {2048, 0,     4096, -2048, 3000, -1000, 1800, 200,
                                3500, -1700, 1000, 500,   3900, -1900, 0,    0};
    std::vector<std::vector<uint8_t>> effect_buffers;
    FrameSystem(uint32_t voices, uint8_t quality) {
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = int16_t(8000 * std::sin(double(i) * 0.05));
        // Byte 0 of each frame is its header: the high nibble steps through the 8 coefficient
        // pairs, the low nibble is a scale of 3. Byte 80 starts frame 10, so it gets pair 2 and
        // becomes 0x23. The other bytes just vary.
        for (size_t i = 0; i < adpcm.size(); ++i)
            adpcm[i] = uint8_t(i % 8 == 0 ? (i / 8 % 8) << 4 | 3 : (i * 131) >> 3);
        au::RendererParameters p;
        p.sample_rate = 48000;
        p.sample_count = 240;
        p.mix_buffer_count = 6;
        p.voice_count = voices ? voices : 1; // a renderer has at least one voice slot
        p.sink_count = 1;
        p.submix_count = 1;
        p.effect_count = 4;
        p.revision = 0x3B564552; // REV11
        // The size is computed from the same parameters that initialize gets, so set all of p
        // before this line.
        const uint64_t size = au::work_buffer_size(p);
        s.initialize(p, std::vector<uint8_t>(size_t(size)), 0, size, 0, 0);
        // Mix 0 is the final mix; the voices and effects below reach it through mix_id 0.
        au::MixInfo& final_mix = s.mixes.mixes()[0];
        final_mix.in_use = 1;
        final_mix.mix_id = 0;
        final_mix.volume = 1.0f;
        final_mix.buffer_count = 6;
        final_mix.sample_rate = 48000;
        auto sink = std::make_unique<au::DeviceSink>(s.upsamplers.get());
        sink->in_use = 1;
        const uint32_t inputs = 6;
        // The sink's parameter block is raw bytes: the input count at offset 256, then one mix
        // buffer index per input from 260.
        std::memcpy(sink->parameter + 256, &inputs, 4);
        for (uint8_t i = 0; i < 6; ++i)
            sink->parameter[260 + i] = i;
        s.sinks[0] = std::move(sink);
        for (uint32_t i = 0; i < voices; ++i) {
            au::VoiceInfo& v = s.voices[i];
            v.in_use = 1;
            v.node_id = 0x10000000u | (i << 16);
            v.priority = 1;
            v.channel_count = 1;
            v.channel_resource_ids[0] = int32_t(i);
            v.sample_format = i % 2 ? au::kFormatAdpcm : au::kFormatPcm16;
            // At pitch 1 a 240-sample output frame uses 240 * 32000 / 48000 = 160 source samples,
            // so the resampler has real work to do.
            v.sample_rate = 32000;
            v.pitch = 1.0f;
            v.volume = 0.5f;
            // Equal to volume, so the first frame starts without a volume change.
            v.previous_volume = 0.5f;
            v.option_byte = quality;
            v.mix_id = 0;
            v.play_state = au::kPlayStarted;
            v.wave_buffer_count = 1;
            v.filters[0] = v.filters[1] = {1, 0.2f, 0.3f, 0.1f, 0.5f, -0.2f};
            if (v.sample_format == au::kFormatAdpcm) {
                v.wave_buffers[0].samples.forced_dsp_address = reinterpret_cast<uint64_t>(adpcm.data());
                v.wave_buffers[0].samples.size = adpcm.size();
                // Sizes are in bytes but end is in samples: 32000 bytes / 8 * 14 = 56000 samples.
                v.wave_buffers[0].end = int32_t(adpcm.size() / 8 * 14);
                v.data_source_state.forced_dsp_address = reinterpret_cast<uint64_t>(coefficients);
                v.data_source_state.size = sizeof coefficients;
            } else {
                v.wave_buffers[0].samples.forced_dsp_address = reinterpret_cast<uint64_t>(samples.data());
                v.wave_buffers[0].samples.size = samples.size() * 2;
                v.wave_buffers[0].end = int32_t(samples.size());
            }
            // Looping keeps the load constant however many iterations run. Played once, the 32000
            // PCM samples would last 32000 / 160 = 200 frames, and later frames would measure idle
            // voices.
            v.wave_buffers[0].loop = 1;
            v.wave_buffers[0].loop_count = -1; // for ever
            v.wave_buffers[0].sent = 0;
            // Entry i is the channel resource that voice i names in channel_resource_ids[0];
            // previous and current volumes match here too.
            for (int b = 0; b < 6; ++b)
                s.channel_resources[i].mix_volumes[b] = s.channel_resources[i].previous_mix_volumes[b] = 0.3f;
        }
        add_effects();
    }
    // Six-channel delay, reverb, 3D reverb and limiter on the final mix, in that order.
    void add_effects() {
        // Static because the mix refers to this array after the function returns; a local one
        // would leave it dangling.
        static int32_t order[4] = {0, 1, 2, 3};
        const uint8_t types[4] = {au::kEffectDelay, au::kEffectReverb, au::kEffectReverb3d,
                                  au::kEffectLimiter};
        s.effects.resize(4);
        for (int k = 0; k < 4; ++k) {
            s.effects[size_t(k)] = au::make_effect(types[k], 2);
            au::BaseEffect& e = *s.effects[size_t(k)];
            e.enabled = 1;
            e.mix_id = 0;
            // The layout common to the four types: two six-byte tables naming channels 0 to 5,
            // then two 16-bit counts of 6. Type-specific fields follow from offset 16.
            uint8_t* p = e.parameter.data();
            for (uint8_t c = 0; c < 6; ++c)
                p[c] = p[6 + c] = c;
            au::store<uint16_t>(p + 12, 6);
            au::store<uint16_t>(p + 14, 6);
        }
        // Fixed point with 14 fraction bits: 16384 is 1.0, so 8192 at offset 32 is the 0.5
        // feedback. The rate is in samples per second, and 48000 * 16384 = 786432000 still fits 32
        // bits.
        uint8_t* d = s.effects[0]->parameter.data(); // 100 ms echo, 0.5 feedback
        au::store<uint32_t>(d + 16, 200);
        au::store<uint32_t>(d + 20, 100);
        au::store<uint32_t>(d + 24, 48000u * 16384u);
        for (int at : {28, 36, 40})
            au::store<uint32_t>(d + at, 16384);
        au::store<uint32_t>(d + 32, 8192);
        // The same fixed point, but this rate is in samples per millisecond. 2 * 16384 at offset
        // 40 is the 2 s decay, and 13000 at offset 44 is about 0.79.
        uint8_t* r = s.effects[1]->parameter.data(); // a hall: 2 s, 48 per ms
        au::store<uint32_t>(r + 16, 48 * 16384);
        au::store<uint32_t>(r + 20, 1);
        au::store<uint32_t>(r + 32, 1);
        for (int at : {24, 36, 52, 56, 60})
            au::store<int32_t>(r + at, 16384);
        au::store<int32_t>(r + 40, 2 * 16384);
        au::store<int32_t>(r + 44, 13000);
        au::store<int32_t>(r + 48, 8000);
        // This effect takes a plain integer rate and then twelve consecutive floats, at offsets 24
        // to 68.
        uint8_t* r3 = s.effects[2]->parameter.data();
        au::store<uint32_t>(r3 + 20, 48000);
        const float room[] = {-100, 5000, 1.5f, 0.8f, -1000, -500, -200, 100, 0.01f, 0.02f, 100, 1.0f};
        for (size_t k = 0; k < std::size(room); ++k)
            au::store<float>(r3 + 24 + 4 * k, room[k]);
        // Five floats fill bytes 36 to 55, so the integers begin at 56.
        uint8_t* l = s.effects[3]->parameter.data();
        const float limiter[] = {0.1f, 0.01f, 0.5f, 1.0f, 1.0f};
        for (size_t k = 0; k < std::size(limiter); ++k)
            au::store<float>(l + 36 + 4 * k, limiter[k]);
        au::store<int32_t>(l + 56, 48);
        au::store<int32_t>(l + 60, 96);
        au::MixInfo& mix = s.mixes.mixes()[0];
        mix.effect_order = order;
        mix.effect_count = 4;
    }
};

// Arguments: voice count, resampler quality. The system is built once, outside the timing, and
// serves all iterations, so voice positions and effect history carry on from frame to frame as in
// a running renderer.
void BM_DspFrame(benchmark::State& state) {
    FrameSystem fs(uint32_t(state.range(0)), uint8_t(state.range(1)));
    uint64_t predicted = 0, commands = 0;
    for (auto _ : state) {
        au::CommandList list(240, 48000, fs.s.mix_buffer_storage, 12);
        au::AudioCommandBuffer b(list, {5, 240, 6});
        // Generation fills the list through b, which also adds up the estimated ticks; the
        // commands then run in list order, since later ones work on buffers that earlier ones
        // wrote.
        au::CommandGenerator(fs.s, b, 2).generate();
        for (auto& c : list.commands)
            if (c->enabled) c->process(list);
        predicted = b.total;
        commands = list.commands.size();
        benchmark::DoNotOptimize(fs.s.mix_buffer_storage.data());
    }
    // Both figures come from the last iteration. The count includes disabled commands, which the
    // loop skips; a total of 1152000 ticks would read as 0.5 of the budget.
    state.counters["commands"] = double(commands);
    state.counters["predicted_of_budget"] = double(predicted) / 2304000.0;
}
// No voices: the frame is the final mix's effects, the downmix and the sink.
BENCHMARK(BM_DspFrame)->Args({0, 0})->ArgsProduct({{32, 96, 192}, {0, 1}})->Unit(benchmark::kMicrosecond);

constexpr uint32_t kToneSeconds = 10;

// A 500 Hz sine, 64 samples per period at 32 kHz, 320000 samples in all; its peak of 12000 stays
// well inside 16 bits.
std::vector<int16_t> tone32k() {
    std::vector<int16_t> t(32000 * kToneSeconds);
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = int16_t(12000 * std::sin(double(i) * 2 * 3.14159265358979 * 500 / 32000));
    return t;
}

// Builds a path and creates nothing; the callers write and remove the file.
std::string scratch(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/" + name;
}

// Our resampler over the tone, frame by frame as the renderer runs it.
void BM_ResampleTone(benchmark::State& state) {
    std::vector<int16_t> t = tone32k();
    for (auto _ : state) {
        std::vector<float> storage(240);
        au::CommandList list(240, 48000, storage, 1);
        // A fresh state per iteration restarts the tone. Kept outside the loop, it would enter the
        // second iteration with the wave buffer already played.
        au::VoiceState vs;
        au::DataSourceCommand c;
        c.command_type = au::kCmdDataSourceV2Pcm16;
        c.output = 0;
        c.state = &vs;
        c.parameters.sample_rate = 32000;
        c.parameters.pitch = 1.0f;
        c.parameters.channel_count = 1;
        c.parameters.format = au::kFormatPcm16;
        c.wave_buffers[0].buffer = reinterpret_cast<uint64_t>(t.data());
        c.wave_buffers[0].buffer_size = uint32_t(t.size() * 2);
        c.wave_buffers[0].end = int32_t(t.size());
        // No generator runs here, so the wave buffer is marked valid by hand.
        vs.wave_buffer_valid[0] = 1;
        // 2000 frames of 160 source samples use up the 320000 exactly; the position carries over
        // between calls in vs.
        for (uint32_t k = 0; k < 48000 * kToneSeconds / 240; ++k)
            c.process(list);
        benchmark::DoNotOptimize(storage.data());
    }
}
BENCHMARK(BM_ResampleTone)->Unit(benchmark::kMillisecond)->UseRealTime();

// The input file is written before the loop, so the timing covers sox's start-up, reading,
// conversion and output. Raw samples have no header, hence the explicit rate and channel count.
void BM_SoxRateTone(benchmark::State& state) {
    const std::vector<int16_t> t = tone32k();
    const std::string in = scratch("bench_tone32k.raw"), out = scratch("bench_tone48k.raw");
    FILE* f = std::fopen(in.c_str(), "wb");
    std::fwrite(t.data(), 2, t.size(), f);
    std::fclose(f);
    const std::string cmd = "sox -t s16 -r 32000 -c 1 '" + in + "' -t s16 '" + out + "' rate 48000";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("sox failed");
    std::remove(in.c_str());
    std::remove(out.c_str());
}
// Wall time, because sox works in a child process whose CPU time is not counted as this thread's;
// the renderer's side uses it too, to stay comparable.
BENCHMARK(BM_SoxRateTone)->Unit(benchmark::kMillisecond)->UseRealTime();

// b0, b1, b2, then the two feedback terms, which are added. A low-pass with gain 1 at DC:
// 0.0803335 / (1 - 1.5610181 + 0.6413515) is about 1.
constexpr float kB[5] = {0.0200833656f, 0.0401667312f, 0.0200833656f, 1.56101808f, -0.641351538f};

void BM_BiquadTone(benchmark::State& state) {
    const std::vector<int16_t> t = tone32k();
    std::vector<float> storage(t.begin(), t.end());
    for (auto _ : state) {
        au::BiquadState st;
        // The whole tone serves as consecutive mix buffers: 320000 / 240 gives 1333, and the last
        // 80 samples stay unfiltered.
        au::CommandList list(240, 48000, storage, int32_t(storage.size() / 240));
        au::BiquadFilterCommand c;
        c.state = &st;
        c.parameter = {1, kB[0], kB[1], kB[2], kB[3], kB[4]};
        for (int32_t k = 0; k < list.buffer_count; ++k) {
            // Filters in place; st carries the history from one buffer to the next, so the tone is
            // treated as one continuous signal.
            c.input = c.output = k;
            c.process(list);
        }
        benchmark::DoNotOptimize(storage.data());
    }
}
BENCHMARK(BM_BiquadTone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SoxBiquadTone(benchmark::State& state) {
    const std::vector<int16_t> t = tone32k();
    const std::string in = scratch("bench_bq_in.raw"), out = scratch("bench_bq_out.raw");
    FILE* f = std::fopen(in.c_str(), "wb");
    std::fwrite(t.data(), 2, t.size(), f);
    std::fclose(f);
    // Nine significant digits are enough to reproduce a float exactly, so sox gets the same
    // coefficients.
    char coefficients[160];
    // sox's a1 and a2 subtract: a = [1, -a1, -a2] for the renderer's added feedback.
    std::snprintf(coefficients, sizeof coefficients, " biquad %.9g %.9g %.9g 1 %.9g %.9g", double(kB[0]),
                  double(kB[1]), double(kB[2]), double(-kB[3]), double(-kB[4]));
    // Effects come after the output file on sox's command line. The f32 output matches the float
    // samples of the renderer's filter.
    const std::string cmd = "sox -t s16 -r 32000 -c 1 '" + in + "' -t f32 '" + out + "'" + coefficients;
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("sox failed");
    std::remove(in.c_str());
    std::remove(out.c_str());
}
BENCHMARK(BM_SoxBiquadTone)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
BENCHMARK_MAIN();
