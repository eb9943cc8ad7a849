/*
 * Finishes a frame by bringing mix channels to 240 samples and by converting samples to s16 for
 * the host device or a ring in memory. The upsampler interpolates with a 20-sample history and
 * five prebuilt tables, and its history and phase persist per input from one frame to the next.
 * The device sink interleaves 240-sample blocks, taken from its own span or the list's storage,
 * whereas the ring sink writes one channel block after another.
 */
#include "services/audren/Dsp/Command/sink_commands.h"

#include "services/audren/Dsp/dsp_math.h"
#include "services/audren/Utils/audren_fatal.h"
#include "services/audren/host_audio_device.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace zelk::audren {
namespace {

constexpr const char* kUpsamplerSource =
    "runtime\\src\\services\\audren\\Server\\Sink\\..\\Upsampler\\..\\..\\Dsp\\UpsamplerHelper";

// Row i holds the table for phase (i + 1) / 6; phase 0 needs none because it copies a sample.
struct UpsamplerTables {
    float t[5][20];
    UpsamplerTables() {
        for (int i = 0; i < 5; ++i)
            build_upsampler_table(t[i], static_cast<float>(i + 1) / 6.0f);
    }
};
const UpsamplerTables g_upsampler_tables;

// The terms are added in index order, and changing that order can change the float result.
float fir(const float* table, const float* history) {
    float acc = 0.0f;
    for (int k = 0; k < 20; ++k)
        acc = acc + table[k] * history[k];
    return acc;
}

} // namespace

// A windowed sinc. d is the distance from tap k to the output point, which lies phase of the way
// from history[9] to history[10]; for phase 1/6 those taps are at 1/6 and -5/6. The window is 1 at
// d = 0 and falls to 0 at d = -10 and 10.
void build_upsampler_table(float* table, float phase) {
    for (int k = 0; k < 20; ++k) {
        const float d = static_cast<float>(9 - k) + phase;
        const float s = d == 0.0f ? 1.0f : std::sin(d * 3.1415927f) / (d * 3.1415927f);
        const float u = d / 20.0f + 0.5f;
        const float w = (std::cos(u * 6.2831855f) * -0.5f + 0.41f) + std::cos(u * 12.566371f) * 0.09f;
        table[k] = w * s;
    }
}

// Out-of-range arguments take the nearest table, so 0 gives phase 1/6, not a plain copy.
const float* upsampler_table(int sixths) {
    return g_upsampler_tables.t[std::clamp(sixths, 1, 5) - 1];
}

void upsample(std::span<float> out, std::span<const float> in, uint32_t count, uint32_t input_samples,
              UpsamplerState& st) {
    // The ratio is fixed by the first call; input_samples is not looked at again while the state
    // stays initialised.
    if (!st.initialised) {
        st.scale = input_samples == 40    ? 6.0f
                   : input_samples == 80  ? 3.0f
                   : input_samples == 160 ? 1.5f
                                          : 0.0f;
        if (st.scale == 0.0f)
            audren_fatal("UpsamplerHelper.Upsample: inputSampleCount must be 40, 80 or 160", kUpsamplerSource,
                         97);
        st.initialised = 1;
    }
    // This comes after the set-up, so even an empty call fixes the scale.
    if (count == 0) return;
    if (st.scale != 6.0f && st.scale != 3.0f && st.scale != 1.5f)
        audren_fatal("UpsamplerHelper.Upsample: unsupported state.Scale", kUpsamplerSource, 171);
    size_t next = 0;
    // Shifts in the next input as the newest sample, or a zero once the input runs out. Output is
    // centred on history[9], so it lags the newest sample by ten inputs.
    auto push = [&] {
        std::memmove(st.history, st.history + 1, 19 * sizeof(float));
        st.history[19] = next < in.size() ? in[next] : 0.0f;
        ++next;
    };
    count = std::min<uint32_t>(count, static_cast<uint32_t>(out.size()));
    for (uint32_t j = 0; j < count; ++j) {
        const int p = st.phase;
        if (st.scale == 6.0f) {
            if (p == 0) push();
            out[j] = p == 0 ? st.history[9] : fir(upsampler_table(p), st.history);
            st.phase = (p + 1) % 6;
        } else if (st.scale == 3.0f) {
            // Steps of a third are two sixths, so p 1 and 2 use tables 2 and 4.
            if (p == 0) push();
            out[j] = p == 0 ? st.history[9] : fir(upsampler_table(2 * p), st.history);
            st.phase = (p + 1) % 3;
        } else {
            // Three outputs use two inputs, at positions 0, 2/3 and 4/3. The last one passes a
            // whole input, so it pushes first and then interpolates at 1/3; 160 inputs thus give
            // 240 outputs.
            if (p == 0) {
                push();
                out[j] = st.history[9];
            } else if (p == 1) {
                out[j] = fir(upsampler_table(4), st.history);
            } else {
                push();
                out[j] = fir(upsampler_table(2), st.history);
            }
            st.phase = (p + 1) % 3;
        }
    }
}

void UpsampleCommand::process(CommandList& list) {
    if (!upsampler) return;
    UpsamplerInfo& u = *upsampler;
    const uint32_t inputs = std::min({u.input_count, buffer_count, uint32_t(6)});
    // Growing only keeps the histories of the inputs already running.
    if (u.states.size() < inputs) u.states.resize(inputs);
    for (uint32_t i = 0; i < inputs; ++i) {
        const uint32_t c = u.inputs[i];
        // An input whose block would leave the six channels is passed over.
        if (uint64_t(c + 1) * kUpsampledSamples > u.buffer.size()) continue;
        // A channel beyond the list's buffers leaves the span empty, and upsample then feeds zeros
        // so that its history drains.
        std::span<const float> in;
        if (c < uint32_t(std::max(list.buffer_count, 0)))
            in = {list.GetBufferPointer(int32_t(c)), list.sample_count};
        upsample(std::span<float>(u.buffer.data() + size_t(c) * kUpsampledSamples, kUpsampledSamples), in,
                 kUpsampledSamples, sample_count, u.states[i]);
    }
}

void DeviceSinkCommand::process(CommandList& list) {
    IHardwareDevice* device = list.device;
    if (!device) return;
    if (device->sample_rate() != 48000)
        audren_fatal("DeviceSinkCommand: resampling to a device with another sample rate is not implemented",
                     "runtime\\src\\services\\audren\\Server\\..\\Dsp\\Command\\DeviceSinkCommand", 86);
    const uint32_t D = device->channel_count();
    const uint32_t m = std::min({input_count, D, uint32_t(6)});
    const std::span<const float> source = samples.empty() ? std::span<const float>(list.storage) : samples;
    // Zero-filled, so device channels without an input stay silent.
    std::vector<int16_t> block(size_t(kUpsampledSamples) * D, 0);
    for (uint32_t c = 0; c < m; ++c) {
        // Source blocks are 240 samples apart whatever the list's sample count is.
        const uint64_t at = uint64_t(inputs[c]) * kUpsampledSamples;
        if (at + kUpsampledSamples > source.size()) continue; // a block outside the samples stays silent
        for (uint32_t j = 0; j < kUpsampledSamples; ++j)
            block[size_t(j) * D + c] = sample_to_s16(source[at + j]);
    }
    device->write(block, D);
}

void CircularBufferSinkCommand::process(CommandList& list) {
    if (size == 0 || input_count == 0 || buffer == 0) return;
    const uint32_t n = list.sample_count;
    uint64_t pos = offset;
    std::vector<int16_t> block(n);
    for (uint32_t c = 0; c < std::min<uint32_t>(input_count, 6); ++c) {
        const float* in = list.GetBufferPointer(inputs[c]);
        for (uint32_t j = 0; j < n; ++j)
            block[j] = sample_to_s16(in[j]);
        // A ring whose size is not a multiple of the block: the last block is cut at the end.
        if (pos < size) {
            // With 240 samples, a size of 1000 and a position of 960, 40 bytes are written; the
            // position then passes the end and the next channel starts at 0.
            const uint64_t bytes = std::min<uint64_t>(uint64_t(n) * 2, size - pos);
            std::memcpy(reinterpret_cast<void*>(buffer + pos), block.data(), size_t(bytes));
        }
        pos += uint64_t(n) * 2;
        if (pos >= size) pos = 0;
    }
}

} // namespace zelk::audren
