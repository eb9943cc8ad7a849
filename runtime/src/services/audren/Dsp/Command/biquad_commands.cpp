/*
 * Runs second-order filters over the command list's float buffers, one sample at a time, with the
 * filter memory kept in BiquadState between calls. The first two commands replace the output
 * buffer; the third adds its scaled result to it. Commands check their buffer indices and state
 * pointers before filtering, and return without output if one is unusable.
 */
#include "services/audren/Dsp/Command/biquad_commands.h"

#include "services/audren/Dsp/dsp_math.h"

#include <algorithm>

namespace zelk::audren {
namespace {
bool in_list(const CommandList& list, int64_t index) {
    return index >= 0 && index < list.buffer_count;
}
} // namespace

// s[0] takes in the old s[1], so the two updates cannot be swapped. Feedback is added, not
// subtracted, so a1 and a2 carry their own sign. With b0 = 0.5, b1 = 0.25, a1 = 0.5 and the rest
// 0, the input 1, 0, 0 gives 0.5, 0.5, 0.25.
float biquad_transposed(const BiquadFilter& f, BiquadState& st, float x) {
    const float y = x * f.b0 + st.s[0];
    st.s[0] = (x * f.b1 + f.a1 * y) + st.s[1];
    st.s[1] = x * f.b2 + f.a2 * y;
    return y;
}

// Older values are shifted before the new ones are stored. The state layout differs from
// biquad_transposed, so a state begun by one form cannot be continued by the other.
float biquad_direct(const BiquadFilter& f, BiquadState& st, float x) {
    const float y = (((x * f.b0 + st.s[0] * f.b1) + st.s[1] * f.b2) + st.s[2] * f.a1) + st.s[3] * f.a2;
    st.s[1] = st.s[0];
    st.s[0] = x;
    st.s[3] = st.s[2];
    st.s[2] = y;
    return y;
}

void BiquadFilterCommand::process(CommandList& list) {
    if (!state || !in_list(list, input) || !in_list(list, output)) return;
    if (needs_init == 1) *state = BiquadState{};
    const float* in = list.GetBufferPointer(input);
    float* out = list.GetBufferPointer(output);
    for (uint32_t i = 0; i < list.sample_count; ++i)
        out[i] = biquad_transposed(parameter, *state, in[i]);
}

void MultiTapBiquadFilterCommand::process(CommandList& list) {
    if (taps == 0 || !states || !in_list(list, input) || !in_list(list, output)) return;
    const uint32_t t = std::min<uint32_t>(taps, 2);
    // With initialised = 1 and two taps, state 0 carries on and state 1 is cleared.
    for (uint32_t k = 0; k < t; ++k)
        if (!(initialised >> k & 1)) states[k] = BiquadState{};
    const float* in = list.GetBufferPointer(input);
    float* out = list.GetBufferPointer(output);
    const uint32_t n = list.sample_count;
    if (t == 1) {
        for (uint32_t i = 0; i < n; ++i)
            out[i] = biquad_transposed(parameters[0], states[0], in[i]);
        return;
    }
    for (uint32_t i = 0; i < n; ++i)
        out[i] = biquad_direct(parameters[0], states[0], in[i]);
    // The second filter runs in place on the output of the first.
    for (uint32_t k = 1; k < t; ++k)
        for (uint32_t i = 0; i < n; ++i)
            out[i] = biquad_direct(parameters[k], states[k], out[i]);
}

void BiquadFilterAndMixCommand::process(CommandList& list) {
    if (!in_list(list, input) || !in_list(list, output)) return;
    const uint32_t t = std::clamp<uint32_t>(taps, 1, 2);
    for (uint32_t k = 0; k < t; ++k) {
        if (!states[k] || !saved[k]) return;
        // A fresh filter starts from zero. Otherwise the first output saves the state, and later
        // outputs go back to that copy, so they filter the same input from the same starting
        // point.
        if (needs_init[k] == 1)
            *states[k] = BiquadState{};
        else if (first_output == 1)
            *saved[k] = *states[k];
        else
            *states[k] = *saved[k];
    }
    const float* in = list.GetBufferPointer(input);
    float* out = list.GetBufferPointer(output);
    const uint32_t n = list.sample_count;
    auto filtered = [&](float x) {
        float y = biquad_direct(parameters[0], *states[0], x);
        if (t == 2) y = biquad_direct(parameters[1], *states[1], y);
        return y;
    };
    if (ramp == 1) {
        // The gain is stepped after use: from 0 to 1 over 4 samples it is 0, 0.25, 0.5, 0.75, and
        // the target itself is not reached within the block.
        const float step = (volume - previous_volume) / static_cast<float>(n);
        float g = previous_volume, s = 0.0f;
        for (uint32_t i = 0; i < n; ++i) {
            s = apply_volume(filtered(in[i]), g);
            out[i] = out[i] + s;
            g = g + step;
        }
        if (voice_state && last_sample_slot >= 0 && last_sample_slot < 24)
            voice_state->last_samples[last_sample_slot] = s;
        return;
    }
    for (uint32_t i = 0; i < n; ++i)
        out[i] = apply_volume(filtered(in[i]), volume) + out[i];
}

} // namespace zelk::audren
