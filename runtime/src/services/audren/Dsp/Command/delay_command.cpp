/*
 * Runs the delay effect one sample at a time over all its channels. DelayCommand::process builds
 * or updates the DelayState, then for each sample reads every line, mixes the outputs into
 * feedback, and writes input plus feedback back through a low-pass. The state holds the lines,
 * filter memories and derived gains between frames, so echoes carry on from one frame into the
 * next. Frames with the effect off or an unsupported channel count go to bypass instead.
 */
#include "services/audren/Dsp/Command/delay_command.h"

#include "services/audren/Utils/span_io.h"

#include <algorithm>

namespace zelk::audren {
namespace {

constexpr float kQ14 = 1.0f / 16384.0f;

float q14(uint32_t v) {
    return float(v) * kQ14;
}

// Direct and cross gains share out the feedback so that its total stays the same. With 4 or 6
// channels the cross gain is halved because a cross-fed channel hears two neighbours: feedback
// 0.49 and spread 0.25 give direct 0.3675 and cross 0.06125, and 0.3675 + 2 * 0.06125 = 0.49.
// Direct must be computed before the halving.
void update_gains(DelayState& st, const DelayParameter& p) {
    st.feedback = q14(p.feedback_gain) * 0.98f;
    float spread = q14(p.channel_spread);
    st.direct = (1.0f - spread) * st.feedback;
    if (p.channel_count == 4 || p.channel_count == 6) spread *= 0.5f;
    st.cross = st.feedback * spread;
    st.lowpass_feedback = q14(p.lowpass_amount) * 0.95f;
    // The two low-pass gains add up to 1, so a steady level passes unchanged; an amount of 0 turns
    // the filter off.
    st.lowpass_gain = 1.0f - st.lowpass_feedback;
}

// The rate is Hz times 16384, so dividing by 16384000 gives samples per millisecond: 48000 Hz
// becomes 48. Lines are sized for the longest delay first, and set_delay then shortens them within
// that.
std::unique_ptr<DelayState> build_state(const DelayParameter& p) {
    auto st = std::make_unique<DelayState>();
    // The rate is bounded so that the line length bound is in milliseconds of a real rate.
    const uint32_t per_ms = std::min(p.sample_rate / 16384000u, kMaxSamplesPerMs);
    for (uint16_t c = 0; c < std::min<uint16_t>(p.channel_count, 6); ++c) {
        st->lines.emplace_back(per_ms, float(p.delay_time_max));
        st->lines.back().set_delay(float(p.delay_time));
    }
    update_gains(*st, p);
    return st;
}

// The feedback into each channel's line from the lines' outputs y.
void feedback_terms(const DelayState& st, float fb, uint16_t channels, const float* y, float* f) {
    // Mono and the low-frequency channel use fb, the plain parameter gain, and take no cross-feed.
    // With four channels, each one hears two others and not the one diagonal to it.
    const float D = st.direct, X = st.cross;
    switch (channels) {
    case 1:
        f[0] = y[0] * fb;
        break;
    case 2:
        f[0] = y[0] * D + y[1] * X;
        f[1] = y[0] * X + y[1] * D;
        break;
    case 4:
        f[0] = (y[0] * D + y[1] * X) + y[2] * X;
        f[1] = (y[0] * X + y[1] * D) + y[3] * X;
        f[2] = (y[0] * X + y[2] * D) + y[3] * X;
        f[3] = (y[1] * X + y[2] * X) + y[3] * D;
        break;
    default: // 6: front left, front right, centre, low frequency, rear left, rear right
        f[0] = (y[0] * D + y[2] * X) + y[4] * X;
        f[1] = (y[1] * D + y[2] * X) + y[5] * X;
        f[2] = (y[0] * X + y[1] * X) + y[2] * D;
        f[3] = y[3] * fb;
        f[4] = (y[0] * X + y[4] * D) + y[5] * X;
        f[5] = (y[1] * X + y[4] * X) + y[5] * D;
        break;
    }
}

} // namespace

DelayParameter DelayParameter::read(const uint8_t* p) {
    DelayParameter d;
    d.read_routing(p);
    d.delay_time_max = load<uint32_t>(p + 16);
    d.delay_time = load<uint32_t>(p + 20);
    d.sample_rate = load<uint32_t>(p + 24);
    d.in_gain = load<uint32_t>(p + 28);
    d.feedback_gain = load<uint32_t>(p + 32);
    d.out_gain = load<uint32_t>(p + 36);
    d.dry_gain = load<uint32_t>(p + 40);
    d.channel_spread = load<uint32_t>(p + 44);
    d.lowpass_amount = load<uint32_t>(p + 48);
    d.status = p[52];
    return d;
}

void DelayCommand::process(CommandList& list) {
    const uint16_t channels = parameter.channel_count;
    if (!effect_enabled || !supported_effect_channels(channels)) {
        bypass(list);
        return;
    }
    DelayState* st = state_as<DelayState>();
    // A state that was never built (the effect was off when the game asked for it) or that has
    // other channels than the parameter is built now as well.
    if (parameter.status == 0 || !st || st->lines.size() != channels) {
        *state = build_state(parameter);
        // The assignment destroyed the previous state, so the old pointer must not be used any
        // more.
        st = static_cast<DelayState*>(state->get());
    } else if (parameter.status == 1) {
        // Only the gains change here; the lines keep their length and the echoes in them.
        update_gains(*st, parameter);
    }
    const float* in[6];
    float* out[6];
    resolve(list, in, out);
    const float g_in = q14(parameter.in_gain), g_dry = q14(parameter.dry_gain),
                g_out = q14(parameter.out_gain);
    const float fb = q14(parameter.feedback_gain);
    for (uint32_t i = 0; i < list.sample_count; ++i) {
        float x[6], y[6], f[6];
        // All inputs and line outputs are read before anything is written, because the feedback
        // mixes channels of the same sample and an output may share a buffer with an input.
        for (uint16_t c = 0; c < channels; ++c) {
            x[c] = in[c][i] * 64.0f;
            y[c] = st->lines[c].read();
        }
        feedback_terms(*st, fb, channels, y, f);
        for (uint16_t c = 0; c < channels; ++c) {
            // Input and feedback are filtered together, so even the first echo is low-passed.
            const float w = x[c] * g_in + f[c];
            st->lowpass[c] = st->lowpass_feedback * st->lowpass[c] + st->lowpass_gain * w;
            st->lines[c].tick(st->lowpass[c]);
        }
        for (uint16_t c = 0; c < channels; ++c)
            out[c][i] = (x[c] * g_dry + y[c] * g_out) * (1.0f / 64.0f);
    }
}

} // namespace zelk::audren
