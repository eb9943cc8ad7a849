/*
 * Mixes a reverb into 1, 2, 4 or 6 channels. The command stores its parameter block and, when
 * processed, builds a ReverbState or recomputes its delays and gains from the tables, then runs
 * the samples. For each sample the early taps are read from the pre-delay line before the summed
 * input enters it; a later tap then feeds four delay lines, whose low-passed outputs are mixed,
 * diffused and written back. Line contents and filter memories carry over between calls in the
 * state, so the order of steps within a sample matters.
 */
#include "services/audren/Dsp/Command/reverb_command.h"

#include "services/audren/Utils/audren_fatal.h"
#include "services/audren/Utils/span_io.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zelk::audren {
namespace {

constexpr float kQ14 = 1.0f / 16384.0f;
constexpr uint32_t kModes = 5;

// Milliseconds, one row per early mode; the update adds the pre-delay and scales by samples per
// millisecond. The last row has zero gains in the next table, so modes 4 and up give no early
// reflections.
constexpr float kTapDelays[kModes][10] = {
    {0, 3.5f, 2.8f, 3.9f, 2.7f, 13.4f, 7.9f, 8.4f, 9.9f, 12},
    {0, 11.8f, 5.5f, 11.2f, 10.4f, 38.1f, 22.2f, 29.6f, 21.2f, 24.8f},
    {0, 41.5f, 20.5f, 41.3f, 0, 29.5f, 33.8f, 45.2f, 46.8f, 0},
    {33.1f, 43.3f, 22.8f, 37.9f, 14.9f, 35.3f, 17.9f, 34.2f, 0, 43.3f},
    {},
};
constexpr float kTapGains[kModes][10] = {
    {0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.68f, 0.68f},
    {0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.68f, 0.68f, 0.68f, 0.68f},
    {0.5f, 0.7f, 0.7f, 0.68f, 0.5f, 0.68f, 0.68f, 0.7f, 0.68f, 0},
    {0.93f, 0.92f, 0.87f, 0.86f, 0.94f, 0.81f, 0.8f, 0.77f, 0.76f, 0.65f},
    {},
};
// Milliseconds, indexed by the early mode, not the late one.
constexpr float kLatePreDelay[kModes] = {12.5f, 40, 50, 50, 0};
// Milliseconds by late mode. The last row holds the largest value of each column, here and in the
// diffuser table, and ReverbState is built from it, so no mode asks for a longer delay than the
// lines were built with.
constexpr float kLineDelays[kModes][4] = {
    {53.953247f, 79.192566f, 116.23877f, 130.6153f},
    {53.953247f, 79.192566f, 116.23877f, 170.6153f},
    {5, 10, 5, 10},
    {47.03f, 71, 103, 170},
    {53.953247f, 79.192566f, 116.23877f, 170.6153f},
};
constexpr float kDiffuserDelays[kModes][4] = {
    {7, 9, 13, 17}, {7, 9, 13, 17}, {1, 1, 1, 1}, {7, 7, 13, 9}, {7, 9, 13, 17}};

// Output channel of each early tap, by channel count 1, 2, 4, 6 (6: each tap also to channel 5).
constexpr uint8_t kEarlyRouting[4][10] = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                          {0, 0, 1, 1, 0, 1, 0, 0, 1, 1},
                                          {0, 0, 1, 1, 0, 1, 2, 2, 3, 3},
                                          {0, 0, 1, 1, 4, 4, 2, 2, 3, 3}};
// (network line, output channel) pairs of the late routing; 6 channels add the centre line to 4.
struct LateRoute {
    uint8_t count;
    uint8_t line[6], channel[6];
};
constexpr LateRoute kLateRouting[4] = {{4, {0, 1, 2, 3}, {0, 0, 0, 0}},
                                       {4, {2, 0, 3, 1}, {0, 0, 1, 1}},
                                       {4, {0, 1, 2, 3}, {0, 1, 2, 3}},
                                       {5, {0, 1, 2, 3, 3}, {0, 1, 2, 3, 5}}};

// Any count other than 1, 2 or 4 lands on the six-channel row, so process turns away unsupported
// counts first.
int routing_row(uint16_t channels) {
    return channels == 1 ? 0 : channels == 2 ? 1 : channels == 4 ? 2 : 3;
}

float q14(int32_t v) {
    return float(v) * kQ14;
}

} // namespace

float pow10_clamped(float x) {
    if (x >= 0.0f) return 1.0f;
    if (x <= -5.3f) return 0.0f;
    return std::pow(10.0f, x);
}

// p is chosen so that the filter (1 - p) / (1 - p/z) has power gain g at the angle whose cosine is
// c, which gives (1 - g)p^2 - (2 - 2gc)p + (1 - g) = 0. With g 0.5 and c 0, a is 0.5, b is 2 and p
// is about 0.268.
float reverb_lowpass(float g, float c) {
    const float b = 2.0f - 2.0f * g * c;
    const float a = 1.0f - g;
    // At a gain of 1 the pole's limit is 0; a NaN from a degenerate input means no filter too.
    if (!(a > 0.0f)) return 0.0f;
    // The two roots multiply to 1; the minus sign takes the smaller one, which keeps the recursion
    // from growing.
    const float p = (b - std::sqrt(b * b - 4.0f * a * a)) / (2.0f * a);
    return std::isfinite(p) ? p : 0.0f;
}

ReverbParameter ReverbParameter::read(const uint8_t* p) {
    ReverbParameter r;
    r.read_routing(p);
    r.sample_rate = load<uint32_t>(p + 16);
    r.early_mode = load<uint32_t>(p + 20);
    r.early_gain = load<int32_t>(p + 24);
    r.pre_delay = load<int32_t>(p + 28);
    r.late_mode = load<uint32_t>(p + 32);
    r.late_gain = load<int32_t>(p + 36);
    r.decay_time = load<int32_t>(p + 40);
    r.hf_decay_ratio = load<int32_t>(p + 44);
    r.colouration = load<int32_t>(p + 48);
    r.input_gain = load<int32_t>(p + 52);
    r.wet_gain = load<int32_t>(p + 56);
    r.dry_gain = load<int32_t>(p + 60);
    r.status = p[64];
    return r;
}

uint32_t ReverbParameter::samples_per_ms() const {
    // The field is kHz x 16384 (786432 at 48 kHz). A field that reads as more than 192 samples a
    // millisecond is taken as Hz x 16384, the delay effect's scale; either way at most 192.
    uint32_t per_ms = uint32_t(float(sample_rate) * kQ14);
    // 48 kHz as Hz x 16384 is 786432000, which first reads as 48000 and becomes 48 here.
    if (per_ms > kMaxSamplesPerMs) per_ms = sample_rate / 16384000u;
    // The lower bound keeps a zero rate field from becoming a zero divisor in the update.
    return std::clamp<uint32_t>(per_ms, 1, kMaxSamplesPerMs);
}

ReverbState::ReverbState(uint32_t per_ms, bool long_pre_delay)
    : samples_per_ms(per_ms), pre_delay(per_ms, long_pre_delay ? 350.0f : 150.0f),
      centre(per_ms, 5.0f), lines{{per_ms, kLineDelays[4][0]},
                                  {per_ms, kLineDelays[4][1]},
                                  {per_ms, kLineDelays[4][2]},
                                  {per_ms, kLineDelays[4][3]}},
      diffusers{{per_ms, kDiffuserDelays[4][0]},
                {per_ms, kDiffuserDelays[4][1]},
                {per_ms, kDiffuserDelays[4][2]},
                {per_ms, kDiffuserDelays[4][3]}} {}

void update_reverb_parameters(ReverbState& st, const ReverbParameter& p) {
    // Modes above the tables' last row take the last row.
    const uint32_t early = std::min(p.early_mode, kModes - 1), late = std::min(p.late_mode, kModes - 1);
    const float fs = float(st.samples_per_ms);
    const float pd = q14(p.pre_delay);
    const uint32_t cap = st.pre_delay.max_delay();
    for (int t = 0; t < 10; ++t) {
        // Tap 1 of mode 0 without pre-delay, at 48 samples per millisecond: 3.5 x 48 = 168, stored
        // as 169.
        st.tap_delays[t] = samples_within((kTapDelays[early][t] + pd) * fs, cap) + 1;
        st.tap_gains[t] = kTapGains[early][t] * q14(p.early_gain);
    }
    // In stereo tap 4 feeds channel 0 and tap 5 channel 1, so halving both keeps the sides level.
    if (p.channel_count == 2) {
        st.tap_gains[4] *= 0.5f;
        st.tap_gains[5] *= 0.5f;
    }
    st.late_pre_delay = samples_within((pd + kLatePreDelay[early]) * fs, cap);
    const float c = std::cos(1280.0f / fs * std::numbers::pi_v<float> / 180.0f);
    const float hf = q14(p.hf_decay_ratio);
    // A ratio of 1 gives 0, no extra high-frequency loss; 0.5 gives 0.02.
    const float k = (1.0f / hf - 1.0f) * 2.0f / 100.0f;
    const float d = q14(p.decay_time) * fs;
    const float q = (1.0f - q14(p.colouration)) * 0.6f;
    for (int i = 0; i < 4; ++i) {
        st.lines[i].set_delay(kLineDelays[late][i]);
        st.diffusers[i].set_delay(kDiffuserDelays[late][i]);
        const float U = -3.0f * float(st.diffusers[i].delay() + st.lines[i].delay()) / d;
        float lp = 0.0f, w = 1.0f;
        if (hf < 0.995f) {
            lp = reverb_lowpass(pow10_clamped(U / 10.0f * k), c);
            w = 1.0f - lp;
        }
        // 0.7071 offsets the feedback mix in process, whose rows each combine two lines and so
        // have length sqrt(2).
        const float gain = w * pow10_clamped(U / 1000.0f) * 0.7071f;
        st.decay_gains[i] = std::isfinite(gain) ? gain : 0.0f;
        st.lowpass_coefficients[i] = lp;
        st.lowpass_states[i] = 0.0f;
        st.diffusers[i].coefficient = q;
    }
}

void ReverbCommand::initialize(uint32_t offset, const ReverbParameter& p, bool long_pre, bool reorder) {
    if (p.channel_count > 6)
        audren_fatal("ReverbCommand::Initialize: channel count above 6",
                     "runtime\\src\\services\\audren\\Server\\..\\Dsp\\Command\\ReverbCommand", 78);
    parameter = p;
    long_pre_delay = long_pre;
    route(offset, p.inputs, p.outputs, p.channel_count, reorder);
}

void ReverbCommand::process(CommandList& list) {
    const uint16_t channels = parameter.channel_count;
    if (!effect_enabled || !supported_effect_channels(channels)) {
        bypass(list);
        return;
    }
    ReverbState* st = state_as<ReverbState>();
    // Status 0 or a missing state starts afresh, status 1 recomputes the settings in place, and
    // other values keep them.
    if (parameter.status == 0 || !st) {
        auto fresh = std::make_unique<ReverbState>(parameter.samples_per_ms(), long_pre_delay);
        update_reverb_parameters(*fresh, parameter);
        *state = std::move(fresh);
        st = static_cast<ReverbState*>(state->get());
    } else if (parameter.status == 1) {
        update_reverb_parameters(*st, parameter);
    }
    const float* in[6];
    float* out[6];
    resolve(list, in, out);
    const int row = routing_row(channels);
    const uint8_t* early = kEarlyRouting[row];
    const LateRoute& late = kLateRouting[row];
    // These gains are read on each call, while early_gain is baked into the tap gains and needs
    // status 0 or 1 to take effect.
    const float input_gain = q14(parameter.input_gain), late_gain = q14(parameter.late_gain);
    const float wet = q14(parameter.wet_gain), dry = q14(parameter.dry_gain);
    DelayLine& pre = st->pre_delay;
    for (uint32_t i = 0; i < list.sample_count; ++i) {
        float acc[6] = {};
        for (int t = 0; t < 10; ++t) {
            const float v = pre.tap(st->tap_delays[t], 0) * st->tap_gains[t];
            acc[early[t]] += v;
            if (channels == 6) acc[5] += v;
        }
        if (channels == 6) acc[5] *= 0.2f;
        // The sample's inputs are all held in x before an output is written, so an output buffer
        // may also be an input.
        float x[6], s = 0.0f;
        for (uint16_t c = 0; c < channels; ++c) {
            x[c] = in[c][i] * 64.0f;
            s += x[c] * input_gain;
        }
        pre.tick(s);
        // The zero test comes first because 0 - 1 would wrap to a huge unsigned index.
        const uint32_t m = pre.delay() == 0 ? 0 : std::min(st->late_pre_delay, pre.delay() - 1);
        const float L = pre.tap(m, -1);
        float f[4];
        for (int j = 0; j < 4; ++j) {
            // One-pole low-pass: the stored state is the previous output, and decay_gains already
            // includes the 1 - p weight.
            f[j] = st->lines[j].read() * st->decay_gains[j] +
                   st->lowpass_states[j] * st->lowpass_coefficients[j];
            st->lowpass_states[j] = f[j];
        }
        const float mix[4] = {f[1] + f[2], -f[0] - f[3], f[0] - f[3], f[1] - f[2]};
        float o[4];
        // The four outputs were read and mixed above, so writing the lines here feeds back the old
        // values.
        for (int j = 0; j < 4; ++j) {
            o[j] = st->diffusers[j].tick(mix[j] + L * late_gain);
            st->lines[j].tick(o[j]);
        }
        for (int r = 0; r < late.count; ++r)
            acc[late.channel[r]] += o[late.line[r]];
        // The late routing table leaves channel 4 out for six channels; it gets this delayed
        // difference instead.
        if (channels == 6) acc[4] += st->centre.tick((o[2] - o[3]) * 0.5f);
        for (uint16_t c = 0; c < channels; ++c)
            out[c][i] = (acc[c] * wet + x[c] * dry) / 64.0f;
    }
}

} // namespace zelk::audren
