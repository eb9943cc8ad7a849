/*
 * Runs a reverb whose filters and delays are derived from acoustic parameters. Per sample, the
 * summed input passes a low-pass into the pre-delay line, whose taps give the early reflections
 * and the feed of the late network. The late network reads its four lines, filters and mixes them,
 * adds the feed and writes the result back through the diffusers. update_reverb3d_parameters has
 * to run before the first sample, and process does so for each new state.
 */
#include "services/audren/Dsp/Command/reverb3d_command.h"

#include "services/audren/Dsp/Command/reverb_command.h"
#include "services/audren/Utils/span_io.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zelk::audren {
namespace {

// Line lengths in milliseconds; density moves each line between its minimum and maximum, so 50
// puts the first at 25.352 ms.
constexpr float kMinDelays[4] = {5, 6, 13, 14};
constexpr float kMaxDelays[4] = {45.704f, 82.782f, 149.94f, 271.58f};
constexpr float kFirstDelays[4] = {17, 13, 9, 7};
constexpr float kSecondDelays[4] = {19, 11, 10, 6};
// Positions of the early taps as fractions of the reverb delay span; entry t belongs with gain t
// below.
constexpr float kTapTimes[20] = {0.017136f, 0.059154f, 0.16173f, 0.39019f, 0.42526f,  0.45541f, 0.68974f,
                                 0.74591f,  0.83384f,  0.8595f,  0,        0.075024f, 0.16879f, 0.2999f,
                                 0.33744f,  0.3719f,   0.59901f, 0.71674f, 0.81786f,  0.85166f};
constexpr float kTapGains[20] = {0.67096f, 0.61027f, 1,        0.3568f,  0.68361f, 0.65978f, 0.51939f,
                                 0.24712f, 0.45945f, 0.45021f, 0.64196f, 0.54879f, 0.92925f, 0.3827f,
                                 0.72867f, 0.69794f, 0.5464f,  0.24563f, 0.45214f, 0.44042f};

// Output channel of each early tap by channel count 1, 2, 4, 6 (6: each tap also to 5).
constexpr uint8_t kEarlyRouting[4][20] = {{},
                                          {0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1},
                                          {0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 0, 0, 0, 0, 3, 3, 3},
                                          {4, 0, 0, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 0, 0, 0, 0, 3, 3, 3}};
// The late line of each output channel (-1: the centre line).
constexpr int8_t kLateRouting[4][6] = {{0}, {0, 1}, {0, 1, 2, 3}, {0, 1, 2, 3, -1, 3}};

constexpr float kDegree = std::numbers::pi_v<float> / 180.0f;

} // namespace

Reverb3dParameter Reverb3dParameter::read(const uint8_t* p) {
    Reverb3dParameter r;
    r.read_routing(p);
    r.sample_rate = load<uint32_t>(p + 20);
    // The order of these pointers is the byte layout: twelve floats from offset 24 to 68, followed
    // by the status at 72.
    float* fields[] = {&r.room_hf,     &r.hf_reference, &r.decay_time, &r.hf_decay_ratio,    &r.room,
                       &r.reflections, &r.reverb,       &r.diffusion,  &r.reflections_delay, &r.reverb_delay,
                       &r.density,     &r.dry_gain};
    for (size_t i = 0; i < std::size(fields); ++i)
        *fields[i] = load<float>(p + 24 + 4 * i);
    r.status = p[72];
    return r;
}

// The lower bound keeps rate / 1000 at 1 or more, so that a millisecond is never zero samples.
uint32_t Reverb3dParameter::bounded_rate() const {
    return std::clamp<uint32_t>(sample_rate, 1000, kMaxSamplesPerMs * 1000);
}

// Lines are built for their longest delay, so later parameter changes only shorten or restore it.
// The integer division makes 44100 Hz count as 44 samples per millisecond.
Reverb3dState::Reverb3dState(uint32_t hz)
    : rate(hz), lines{{hz / 1000, kMaxDelays[0]},
                      {hz / 1000, kMaxDelays[1]},
                      {hz / 1000, kMaxDelays[2]},
                      {hz / 1000, kMaxDelays[3]}},
      first{{hz / 1000, kFirstDelays[0]},
            {hz / 1000, kFirstDelays[1]},
            {hz / 1000, kFirstDelays[2]},
            {hz / 1000, kFirstDelays[3]}},
      second{{hz / 1000, kSecondDelays[0]},
             {hz / 1000, kSecondDelays[1]},
             {hz / 1000, kSecondDelays[2]},
             {hz / 1000, kSecondDelays[3]}},
      pre_delay(hz / 1000, 400.0f), centre(hz / 1000, 5.0f) {}

// Clears the filter histories but leaves the contents of the delay lines, so an update on a
// running effect keeps its tail.
void update_reverb3d_parameters(Reverb3dState& st, const Reverb3dParameter& p) {
    const float r = float(st.rate / 1000), fs = float(st.rate);
    std::fill(std::begin(st.tap_delays), std::end(st.tap_delays), 0u);
    st.dry_gain = p.dry_gain;
    std::fill(std::begin(st.shelf), std::end(st.shelf), 0.0f);
    st.lowpass_state = 0.0f;
    // Levels are in hundredths of a decibel: a sum of -2000 is -20 dB, an exponent of -1. The cap
    // of 5000 limits the boost to 50 dB.
    st.early_gain = pow10_clamped(std::min(5000.0f, p.room + p.reflections) / 2000.0f);
    st.late_gain = pow10_clamped(std::min(5000.0f, p.room + p.reverb) / 2000.0f);
    const float x = p.room_hf / 2000.0f;
    // These defaults pass the input unchanged and stay in place when room_hf asks for no cut, or
    // is NaN.
    st.lowpass_coefficient = 0.0f;
    st.lowpass_weight = 1.0f;
    if (!(x >= 0.0f) && std::pow(10.0f, x) < 1.0f) {
        const float g = x <= -5.3f ? 0.0f : std::pow(10.0f, x);
        st.lowpass_coefficient = reverb_lowpass(g, std::cos(p.hf_reference * 256.0f / fs * kDegree));
        // Weight and coefficient add up to 1, so a constant input keeps its level.
        st.lowpass_weight = 1.0f - st.lowpass_coefficient;
    }
    const uint32_t cap = st.pre_delay.max_delay();
    // Kept inside the 400 ms line: a longer pre-delay would read outside it.
    st.late_pre_delay = samples_within((p.reflections_delay + p.reverb_delay) * 1000.0f * r, cap);
    st.diffusion = p.diffusion * 0.6f * 0.01f;
    const float angle = p.hf_reference * 64.0f / fs * kDegree;
    const float P = std::cos(angle) / std::sin(angle);
    for (int i = 0; i < 4; ++i) {
        // Has to come before the loss below, which depends on the line's current delay.
        st.lines[i].set_delay(((kMaxDelays[i] - kMinDelays[i]) * (p.density / 100.0f)) + kMinDelays[i]);
        // Loss in dB for one trip round the loop, such that decay_time seconds lose 60 dB. A loop
        // of 4800 samples at 48000 Hz with a decay of 2 s loses 3 dB.
        const float G = -60.0f * float(st.lines[i].delay() + st.first[i].delay() + st.second[i].delay()) /
                        (p.decay_time * fs);
        // The same loss for high frequencies: a ratio of 0.5 turns -3 dB into -6 dB. The shelf
        // then has a gain of G dB at the low end and H dB at the high end, each times 0.7071.
        const float H = G / p.hf_decay_ratio;
        const float M = pow10_clamped((H - G) / 40.0f);
        const float e = (G + H) / 40.0f;
        // The factor 0.7071 offsets the feedback mix in process, whose rows of two unit entries
        // raise the level by the square root of 2.
        const float O = e >= 0.0f ? 0.7071f : e <= -5.3f ? 0.0f : std::pow(10.0f, e) * 0.7071f;
        const float R = P + M;
        st.a0[i] = (1.0f + P * M) * O / R;
        st.a1[i] = (1.0f - P * M) * O / R;
        st.b1[i] = (P - M) / R;
        // A degenerate parameter (no decay time, no reference frequency) silences the line
        // instead of feeding NaN into the network.
        if (!std::isfinite(st.a0[i]) || !std::isfinite(st.a1[i]) || !std::isfinite(st.b1[i]))
            st.a0[i] = st.a1[i] = st.b1[i] = 0.0f;
        st.first[i].coefficient = st.diffusion;
        st.second[i].coefficient = -0.9f * st.diffusion;
    }
    // Taps spread from the reflections delay onwards. With 0.01 s, a reverb delay of 0.05 s and 48
    // samples per ms, tap 10 lands at 480 samples and the last at about 3341.
    for (int t = 0; t < 20; ++t)
        st.tap_delays[t] = samples_within(
            (p.reflections_delay * 1000.0f + (p.reverb_delay * 0.9998f + 0.02f) * (kTapTimes[t] * 1000.0f)) *
                r,
            cap);
}

void Reverb3dCommand::process(CommandList& list) {
    const uint16_t channels = parameter.channel_count;
    // Tested before the state is looked up, so a bypassed effect neither builds nor updates it.
    if (!effect_enabled || !supported_effect_channels(channels)) {
        bypass(list);
        return;
    }
    Reverb3dState* st = state_as<Reverb3dState>();
    if (parameter.status == 0 || !st) {
        // Fully set up before it replaces the old state; this is also the one place where a
        // changed sample rate takes effect.
        auto fresh = std::make_unique<Reverb3dState>(parameter.bounded_rate());
        update_reverb3d_parameters(*fresh, parameter);
        *state = std::move(fresh);
        st = static_cast<Reverb3dState*>(state->get());
    } else if (parameter.status == 1) {
        update_reverb3d_parameters(*st, parameter);
    }
    const float* in[6];
    float* out[6];
    resolve(list, in, out);
    const int row = channels == 1 ? 0 : channels == 2 ? 1 : channels == 4 ? 2 : 3;
    const uint8_t* early = kEarlyRouting[row];
    const int8_t* late = kLateRouting[row];
    DelayLine3d& pre = st->pre_delay;
    for (uint32_t i = 0; i < list.sample_count; ++i) {
        // All taps are read before the tick further down stores this sample's input in the line.
        const float L = pre.tap(st->late_pre_delay, 1);
        float acc[6] = {};
        for (int t = 0; t < 20; ++t) {
            const float v = pre.tap(st->tap_delays[t], 1) * kTapGains[t];
            acc[early[t]] += v;
            if (channels == 6) acc[5] += v;
        }
        float x[6], s = 0.0f;
        for (uint16_t c = 0; c < channels; ++c) {
            x[c] = in[c][i];
            s += x[c];
        }
        for (uint16_t c = 0; c < channels; ++c)
            acc[c] *= st->early_gain;
        st->lowpass_state = st->lowpass_state * st->lowpass_coefficient + s * st->lowpass_weight;
        pre.tick(st->lowpass_state);
        float z[4];
        for (int j = 0; j < 4; ++j) {
            const float y = st->lines[j].read();
            // The shelf runs on one stored value per line: the output uses the old one, then the
            // next is formed from the line's sample and that output.
            z[j] = st->a0[j] * y + st->shelf[j];
            st->shelf[j] = st->a1[j] * y + st->b1[j] * z[j];
        }
        // Mixes all four filtered lines, so every z must be ready first; the rows are orthogonal
        // and the energy spreads evenly.
        const float m[4] = {z[1] + z[2], -z[0] - z[3], z[0] - z[3], z[1] - z[2]};
        float e[4];
        for (int j = 0; j < 4; ++j) {
            // The result feeds the line again and is also the late output, so what is heard has
            // passed both diffusers.
            e[j] = st->second[j].tick(st->first[j].tick(m[j] + st->late_gain * L));
            st->lines[j].tick(e[j]);
        }
        for (uint16_t c = 0; c < channels; ++c) {
            if (late[c] < 0)
                out[c][i] = st->centre.tick((e[2] - e[3]) * 0.5f) + acc[c] + x[c] * st->dry_gain;
            else
                out[c][i] = acc[c] + e[late[c]] + x[c] * st->dry_gain;
        }
        if (channels == 1) out[0][i] += e[1];
    }
}

} // namespace zelk::audren
