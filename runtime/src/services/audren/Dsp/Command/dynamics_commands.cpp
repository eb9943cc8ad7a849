/*
 * Turns the parameter bytes of two dynamics effects into structs and runs the effects over one
 * list of samples. A read call fills the parameter, initialize stores it and routes the channels,
 * and process then creates or refreshes the state before it touches samples. The state carries
 * envelopes, gains and delay positions from one list to the next, so a rebuild starts again from
 * an empty delay and unity gain. A disabled effect or an unsupported channel count ends in bypass.
 * The limiter treats each channel alone, while the compressor applies one common gain to its
 * channels.
 */
#include "services/audren/Dsp/Command/dynamics_commands.h"

#include "services/audren/Utils/audren_fatal.h"
#include "services/audren/Utils/span_io.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace zelk::audren {
namespace {

constexpr const char* kDspSource = "runtime\\src\\services\\audren\\Server\\..\\Dsp\\Command\\";

void check_channels(uint16_t count, const char* message, const char* file, int line) {
    if (count > 6) audren_fatal(message, (std::string(kDspSource) + file).c_str(), line);
}

// Statistics are raw bytes addressed by byte offset, so channel c of a float array sits at its
// base plus 4 * c.
float stat(const uint8_t* s, int at) {
    return load<float>(s + at);
}
void set_stat(uint8_t* s, int at, float v) {
    store<float>(s + at, v);
}

} // namespace

LimiterParameter LimiterParameter::read(const uint8_t* p) {
    LimiterParameter l;
    l.read_routing(p);
    l.attack = load<float>(p + 36);
    l.release = load<float>(p + 40);
    l.threshold = load<float>(p + 44);
    l.input_gain = load<float>(p + 48);
    l.output_gain = load<float>(p + 52);
    l.look_ahead = load<int32_t>(p + 56);
    l.look_ahead_max = load<int32_t>(p + 60);
    l.status = p[64];
    l.statistics_enabled = p[65];
    l.statistics_reset = p[66];
    return l;
}

// The lower bound of 1 gives each channel at least one delay slot, so position 0 is valid even for
// a zero or negative maximum.
int32_t LimiterParameter::bounded_max() const {
    return std::clamp(look_ahead_max, 1, kMaxLookAhead);
}
// A look-ahead of 0 or less would never end the position loop and one above the maximum would
// run into the next channel's delay run.
int32_t LimiterParameter::bounded_look_ahead() const {
    return std::clamp(look_ahead, 1, bounded_max());
}

// One block holds the runs of all channels back to back: with a maximum of 480, channel 2 starts
// at element 960.
LimiterState::LimiterState(uint16_t c, int32_t m) : channels(c), max(m), delay(size_t(c) * size_t(m), 0.0f) {}

void LimiterCommand::initialize(uint32_t offset, const LimiterParameter& p) {
    if (version == 1)
        check_channels(p.channel_count, "LimiterCommandVersion1::Initialize: channel count above 6",
                       "LimiterCommandVersion1", 50);
    else
        check_channels(p.channel_count, "LimiterCommandVersion2::Initialize: channel count above 6",
                       "LimiterCommandVersion2", 53);
    parameter = p;
    route(offset, p.inputs, p.outputs, p.channel_count, false);
}

void LimiterCommand::process(CommandList& list) {
    const LimiterParameter& p = parameter;
    const uint16_t channels = p.channel_count;
    const int32_t max = p.bounded_max();
    if (effect_enabled) {
        const LimiterState* st = state_as<LimiterState>();
        // A missing state, or one of another shape than the parameter's, is rebuilt as well.
        if (p.status == 0 || !st || st->channels != std::min<uint16_t>(channels, 6) || st->max != max)
            *state = std::make_unique<LimiterState>(std::min<uint16_t>(channels, 6), max);
    }
    // This check follows the state step, so an enabled effect with an unsupported count such as 3
    // still gets its state but passes its samples through.
    if (!effect_enabled || !supported_effect_channels(channels)) {
        bypass(list);
        return;
    }
    LimiterState& st = *static_cast<LimiterState*>(state->get());
    const bool stats = version == 2 && statistics;
    // The maximum restarts at 0 and the minimum at 1, the values that the max and min updates
    // below can only move away from. All six slots are reset, whatever the channel count.
    if (stats && p.statistics_reset)
        for (int c = 0; c < 6; ++c) {
            set_stat(statistics, 4 * c, 0.0f);
            set_stat(statistics, 24 + 4 * c, 1.0f);
        }
    const int32_t look_ahead = p.bounded_look_ahead();
    for (uint16_t c = 0; c < channels; ++c) {
        const float* in = list.GetBufferPointer(inputs[c]);
        float* out = list.GetBufferPointer(outputs[c]);
        float& envelope = st.envelopes[c];
        float& gain = st.gains[c];
        int32_t& position = st.positions[c];
        float* run = st.delay.data() + size_t(c) * size_t(max);
        for (uint32_t j = 0; j < list.sample_count; ++j) {
            const float x = (in[j] / 32767.0f) * p.input_gain;
            const float a = std::fabs(x);
            // One-pole follower that closes a fraction of the distance on each sample: attack
            // while the level rises, release while it falls. From 0.2 towards 0.6 with an attack
            // of 0.5 it moves to 0.4.
            envelope = (a - envelope) * (a > envelope ? p.attack : p.release) + envelope;
            // The gain that would bring the envelope down to the threshold: threshold 0.5 and
            // envelope 0.8 give 0.625. An envelope at or below the threshold asks for unity, which
            // also keeps a zero envelope out of the division.
            const float t = p.threshold < envelope ? p.threshold / envelope : 1.0f;
            // The comparison is the reverse of the envelope's, because a falling gain is the
            // attack here.
            gain = (t - gain) * (gain > t ? p.attack : p.release) + gain;
            // The old sample is read before the slot is overwritten, so it is look_ahead samples
            // old: with 3, a sample stored at position 0 comes out three samples later. The gain
            // already reflects the newest input, so it starts to fall before a peak leaves the
            // delay.
            const float d = run[position];
            out[j] = ((d * gain) * p.output_gain) * 32767.0f;
            run[position] = x;
            // Subtracting rather than resetting to 0 also copes with a look-ahead that shrank
            // since the last list: the position stays inside the run and steps down into the new
            // range.
            if (++position >= look_ahead) position -= look_ahead;
            if (stats) {
                set_stat(statistics, 4 * c, std::max(a, stat(statistics, 4 * c)));
                set_stat(statistics, 24 + 4 * c, std::min(gain, stat(statistics, 24 + 4 * c)));
            }
        }
    }
}

CompressorParameter CompressorParameter::read(const uint8_t* p) {
    CompressorParameter c;
    c.read_routing(p);
    c.threshold = load<float>(p + 20);
    c.ratio = load<float>(p + 24);
    c.power_averaging = load<float>(p + 36);
    c.attack = load<float>(p + 40);
    c.release = load<float>(p + 44);
    c.output_gain = load<float>(p + 48);
    c.status = p[52];
    c.makeup_enabled = p[53];
    c.statistics_enabled = p[54];
    c.statistics_reset = p[55];
    return c;
}

void CompressorCommand::initialize(uint32_t offset, const CompressorParameter& p) {
    check_channels(p.channel_count, "CompressorCommand::Initialize: channel count above 6",
                   "CompressorCommand", 55);
    parameter = p;
    route(offset, p.inputs, p.outputs, p.channel_count, false);
}

void CompressorCommand::process(CommandList& list) {
    const CompressorParameter& p = parameter;
    if (effect_enabled) {
        CompressorState* st = state_as<CompressorState>();
        const bool fresh = p.status == 0 || !st;
        if (fresh) {
            *state = std::make_unique<CompressorState>();
            st = static_cast<CompressorState*>(state->get());
        }
        // Status 1 recomputes the derived values but keeps the running power and gain, while a
        // fresh state needs them computed before its first sample.
        if (fresh || p.status == 1) {
            // Chosen so that the knee curve meets the straight line at its upper edge: ratio 4
            // gives 0.125, and 3 dB into the knee both forms yield -1.125 dB.
            st->knee_factor = (1.0f - 1.0f / p.ratio) / 6.0f;
            st->knee_low = p.threshold - 1.5f;
            st->knee_high = p.threshold + 1.5f;
            st->smoothing = p.attack;
            // Half of the reduction a 0 dB level would get, less 3 dB: ratio 4 and threshold -20
            // give 7.5 - 3 = 4.5 dB.
            st->makeup = p.makeup_enabled ? ((1.0f / p.ratio - 1.0f) * (0.5f * p.threshold)) - 3.0f : 0.0f;
            st->output_gain = std::pow(10.0f, (st->makeup + p.output_gain) / 20.0f);
        }
    }
    const uint16_t channels = p.channel_count;
    if (!effect_enabled || !supported_effect_channels(channels)) {
        bypass(list);
        return;
    }
    CompressorState& st = *static_cast<CompressorState*>(state->get());
    if (statistics && p.statistics_reset == 1) {
        set_stat(statistics, 0, 0.0f);
        set_stat(statistics, 4, 1.0f);
        for (uint16_t c = 0; c < channels; ++c)
            set_stat(statistics, 8 + 4 * c, 0.0f);
    }
    const float* in[6];
    float* out[6];
    resolve(list, in, out);
    const float inverse_ratio_less_one = 1.0f / p.ratio - 1.0f;
    for (uint32_t j = 0; j < list.sample_count; ++j) {
        float s[6], power = 0.0f;
        for (uint16_t c = 0; c < channels; ++c) {
            s[c] = in[c][j];
            const float v = s[c] * (1.0f / 32768.0f);
            power += v * v;
        }
        power /= float(channels);
        st.mean_power = (power - st.mean_power) * p.power_averaging + st.mean_power;
        // The floor keeps log10 away from zero and joins without a jump, as a mean power of 1e-10
        // is exactly -100 dB.
        const float level = st.mean_power < 1e-10f ? -100.0f : 10.0f * std::log10(st.mean_power);
        float u = 1.0f;
        if (level >= st.knee_low) {
            const float g_db = level >= st.knee_high
                                   ? (level - p.threshold) * inverse_ratio_less_one
                                   : (level - st.knee_low) * (-st.knee_factor * (level - st.knee_low));
            u = std::pow(10.0f, g_db / 20.0f);
        }
        // A positive difference means the wanted gain dropped, so attack applies. Within 0.08 the
        // previous smoothing stays in use, which stops small wobbles from switching rates: with a
        // target of 1, a wanted gain of 0.95 changes nothing, but 0.9 selects attack.
        const float diff = st.target_gain - u;
        if (diff > 0.08f) {
            st.smoothing = p.attack;
            st.target_gain = u;
        } else if (diff < -0.08f) {
            st.smoothing = p.release;
            st.target_gain = u;
        } else if (std::fabs(st.gain - u) < 0.001f) {
            st.target_gain = u;
        }
        // The gain follows the wanted value u itself; target_gain serves just to pick the rate.
        st.gain = (u - st.gain) * st.smoothing + st.gain;
        // All inputs of this sample were copied to s first, so outputs may share buffers with
        // inputs.
        for (uint16_t c = 0; c < channels; ++c)
            out[c][j] = (s[c] * st.gain) * st.output_gain;
        if (statistics) {
            set_stat(statistics, 4, std::min(st.output_gain * st.gain, stat(statistics, 4)));
            set_stat(statistics, 0, std::max(power, stat(statistics, 0)));
            for (uint16_t c = 0; c < channels; ++c)
                set_stat(statistics, 8 + 4 * c, std::fabs(s[c] * (1.0f / 32768.0f)));
        }
    }
}

} // namespace zelk::audren
