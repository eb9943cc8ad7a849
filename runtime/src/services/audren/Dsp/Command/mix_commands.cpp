/*
 * Scales, mixes and fades samples between the buffers of one command list. The simple commands
 * check their indices, then hand the work to block routines that either replace the output or add
 * to it. Ramped sends also note their last product in the voice state. DepopPrepareCommand moves
 * those values into the depop array, and DepopForMixBuffersCommand fades them out over this and
 * later lists.
 */
#include "services/audren/Dsp/Command/mix_commands.h"

#include "services/audren/Dsp/dsp_math.h"
#include "services/audren/Dsp/dsp_vector.h"

#include <algorithm>

namespace zelk::audren {
namespace {

// A negative buffer count is raised to 0 first, since converting it directly to unsigned would
// accept nearly every index.
bool in_list(const CommandList& list, uint32_t index) {
    return index < uint32_t(std::max(list.buffer_count, 0));
}

// The ramp of one send: adds in x g (g from previous towards volume) to out; the last product.
float mix_ramp(const float* in, float* out, float previous, float volume, uint32_t n) {
    // Needs n above 0, which the callers check: both this division and in[n - 1] depend on it.
    // From 0 to 1 over 4 samples the step is 0.25.
    const float step = (volume - previous) / static_cast<float>(n);
    const float last_in = in[n - 1]; // in may be out
    return apply_volume(last_in, apply_ramp_block(in, previous, step, out, n, true));
}

} // namespace

void VolumeCommand::process(CommandList& list) {
    const uint32_t n = list.sample_count;
    if (!in_list(list, input) || !in_list(list, output) || n == 0) return;
    const float* in = list.GetBufferPointer(input);
    float* out = list.GetBufferPointer(output);
    apply_volume_block(in, volume, out, n, false);
}

void VolumeRampCommand::process(CommandList& list) {
    const uint32_t n = list.sample_count;
    if (n < 1 || !in_list(list, input) || !in_list(list, output)) return;
    const float* in = list.GetBufferPointer(input);
    float* out = list.GetBufferPointer(output);
    apply_ramp_block(in, previous_volume, (volume - previous_volume) / static_cast<float>(n), out, n, false);
}

void MixCommand::process(CommandList& list) {
    const uint32_t n = list.sample_count;
    if (!in_list(list, input) || !in_list(list, output) || n == 0) return;
    const float* in = list.GetBufferPointer(input);
    float* out = list.GetBufferPointer(output);
    apply_volume_block(in, volume, out, n, true);
}

void MixRampCommand::process(CommandList& list) {
    if (!in_list(list, input) || !in_list(list, output)) return;
    const uint32_t n = list.sample_count;
    // A negative slot becomes a huge unsigned value, so the single test against 24 rejects it as
    // well.
    const uint32_t slot = static_cast<uint32_t>(last_sample_slot);
    float last = 0.0f;
    if (n > 0)
        last =
            mix_ramp(list.GetBufferPointer(input), list.GetBufferPointer(output), previous_volume, volume, n);
    if (state && slot < 24) state->last_samples[slot] = last;
}

void MixRampGroupedCommand::process(CommandList& list) {
    const uint32_t n = list.sample_count;
    for (uint32_t k = 0; k < std::min<uint32_t>(count, 24); ++k) {
        if (!in_list(list, inputs[k]) || !in_list(list, outputs[k])) continue;
        float last = 0.0f;
        // A send that is silent at both ends skips the mixing but still records 0, so no stale
        // value is left for the depop step. A send with a bad index keeps its old value.
        if (!(previous_volumes[k] == 0.0f && volumes[k] == 0.0f) && n > 0)
            last = mix_ramp(list.GetBufferPointer(inputs[k]), list.GetBufferPointer(outputs[k]),
                            previous_volumes[k], volumes[k], n);
        if (state) state->last_samples[k] = last;
    }
}

void DepopPrepareCommand::process(CommandList&) {
    if (!state) return;
    for (uint32_t i = 0; i < std::min<uint32_t>(count, 24); ++i) {
        const float x = state->last_samples[i];
        if (x == 0.0f || buffers[i] >= depop.size()) continue;
        // Adding lets several voices that stop on the same buffer share one entry. The source is
        // then cleared so that a second prepare cannot count it twice.
        depop[buffers[i]] = x + depop[buffers[i]];
        state->last_samples[i] = 0.0f;
    }
}

// Negative values are faded as a magnitude and subtracted, mirroring the positive path. The decay
// comes before the first sample: 1000 at 0.9621890 adds about 962, then about 926.
float apply_depop(float* buffer, float x, uint32_t n, float decay) {
    if (x < 0.0f) {
        float v = -x;
        for (uint32_t j = 0; j < n; ++j) {
            v = round_sample(v * decay);
            buffer[j] = buffer[j] - v;
        }
        return -v;
    }
    float v = x;
    for (uint32_t j = 0; j < n; ++j) {
        v = round_sample(v * decay);
        buffer[j] = v + buffer[j];
    }
    return v;
}

void DepopForMixBuffersCommand::process(CommandList& list) {
    // Summed in 64 bits so that a large first plus count cannot wrap round to a small end.
    const uint64_t end =
        std::min<uint64_t>(uint64_t(first) + count, uint64_t(std::max(list.buffer_count, 0)));
    for (uint64_t b = first; b < end; ++b) {
        if (b >= depop.size() || depop[b] == 0.0f) continue;
        // What is left is stored back, so the fade goes on in the next list.
        depop[b] =
            apply_depop(list.GetBufferPointer(static_cast<int32_t>(b)), depop[b], list.sample_count, decay);
    }
}

void DownMixSurroundToStereoCommand::process(CommandList& list) {
    for (uint16_t i : inputs)
        if (!in_list(list, i)) return;
    if (!in_list(list, outputs[0]) || !in_list(list, outputs[1])) return;
    const float *fl = list.GetBufferPointer(inputs[0]), *fr = list.GetBufferPointer(inputs[1]),
                *c = list.GetBufferPointer(inputs[2]), *lfe = list.GetBufferPointer(inputs[3]),
                *rl = list.GetBufferPointer(inputs[4]), *rr = list.GetBufferPointer(inputs[5]);
    float *l = list.GetBufferPointer(outputs[0]), *r = list.GetBufferPointer(outputs[1]);
    const float k0 = coefficients[0], k1 = coefficients[1], k2 = coefficients[2], k3 = coefficients[3];
    // Inputs come in the order front left, front right, centre, LFE, rear left, rear right. With
    // the default coefficients and 1000 in each, a side gets 1000 + 707 + 707 + 251 = 2665.
    for (uint32_t i = 0; i < list.sample_count; ++i) {
        l[i] = round_sample(k0 * fl[i] + (k1 * c[i] + (k3 * rl[i] + lfe[i] * k2)));
        r[i] = round_sample(k0 * fr[i] + (k1 * c[i] + (k3 * rr[i] + lfe[i] * k2)));
    }
    // Cleared after the loop, because these outputs may be the very buffers the centre, LFE and
    // rear channels were read from.
    for (int o = 2; o < 6; ++o)
        std::fill_n(list.GetBufferPointer(outputs[o]), list.sample_count, 0.0f);
}

} // namespace zelk::audren
