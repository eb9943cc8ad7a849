// The renderer's effect commands on small fixtures: delay lines and the delay network (against
// a numpy run of the same formulas), the reverbs' early reflections and reverberation time
// (Schroeder integration in numpy), a long noise soak, the limiter and compressor, and the
// auxiliary and capture buffers' rings and records.
#include "services/audren/Dsp/Command/buffer_commands.h"
#include "services/audren/Dsp/Command/delay_command.h"
#include "services/audren/Dsp/Command/dynamics_commands.h"
#include "services/audren/Dsp/Command/reverb3d_command.h"
#include "services/audren/Dsp/Command/reverb_command.h"

#include "dsp_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace zelk::audren;
using dsp_fixture::Frame;

namespace {

constexpr uint32_t kRate48Q14 = 48000u * 16384u; // the delay's rate field at 48 kHz
constexpr uint32_t kOne = 16384;                 // 1.0 in Q14

DelayParameter delay_parameter(uint16_t channels, uint32_t max_ms, uint32_t ms) {
    DelayParameter p;
    p.channel_count_max = p.channel_count = channels;
    for (uint8_t c = 0; c < 6; ++c) {
        p.inputs[c] = c;
        p.outputs[c] = uint8_t(6 + c);
    }
    p.delay_time_max = max_ms;
    p.delay_time = ms;
    p.sample_rate = kRate48Q14;
    p.in_gain = p.out_gain = kOne;
    return p;
}

// Runs `frames` frames of 240 through a command over buffers 0..5 (in) and 6..11 (out); the
// inputs come from `feed` (channel, absolute sample) and the outputs are returned per channel.
template <typename Command, typename Feed>
std::vector<std::vector<float>> run(Command& cmd, uint32_t channels, uint32_t frames, Feed feed) {
    Frame f(240, 12);
    for (uint16_t c = 0; c < 6; ++c) {
        cmd.inputs[c] = c;
        cmd.outputs[c] = uint16_t(6 + c);
    }
    std::vector<std::vector<float>> out(channels);
    for (uint32_t k = 0; k < frames; ++k) {
        for (uint32_t c = 0; c < channels; ++c)
            for (uint32_t i = 0; i < 240; ++i)
                f.buffer(int32_t(c))[i] = feed(c, k * 240 + i);
        cmd.process(f.list);
        for (uint32_t c = 0; c < channels; ++c)
            out[c].insert(out[c].end(), f.buffer(int32_t(6 + c)), f.buffer(int32_t(6 + c)) + 240);
        if (k == 0) cmd.parameter.status = 2; // the generator marks the parameter done after a frame
    }
    return out;
}

auto impulse(uint32_t channel) {
    return [channel](uint32_t c, uint32_t i) { return c == channel && i == 0 ? 1.0f : 0.0f; };
}

} // namespace

TEST(DelayLine, LengthsTapsAndWraps) {
    DelayLine l(48, 10.0f);
    EXPECT_EQ(l.delay(), 480u);
    for (int i = 1; i <= 5; ++i)
        l.tick(float(i));
    EXPECT_EQ(l.position(), 5u);
    EXPECT_EQ(l.tap(0, -1), l.tap(0, -1));
    EXPECT_EQ(l.tap(1, 0), 5.0f); // the last sample written
    EXPECT_EQ(l.tap(5, 0), 1.0f);
    EXPECT_EQ(l.tap_clamped(4000), l.tap(479, -1));
    // A tap several lines away wraps into the line instead of reading below it.
    EXPECT_EQ(l.tap(3 * 480 + 1, 0), 5.0f);
    // A 5 ms maximum cuts a 10 ms delay to 240.
    DelayLine short_line(48, 5.0f);
    short_line.set_delay(10.0f);
    EXPECT_EQ(short_line.delay(), 240u);
    // Lengths are bounded whatever the game asks.
    DelayLine huge(192, 4.0e9f);
    EXPECT_EQ(huge.max_delay(), kMaxLineSamples);
    // The 3D line keeps its delay when asked for more than its capacity.
    DelayLine3d l3(48, 5.0f);
    l3.set_delay(2.0f);
    EXPECT_EQ(l3.delay(), 96u);
    l3.set_delay(6.0f);
    EXPECT_EQ(l3.delay(), 96u);
    EXPECT_EQ(l3.tap(1000000, 1), l3.tap(1000000 % 241, 1));
}

TEST(Delay, ImpulseEchoesStatusRulesAndChannels) {
    std::unique_ptr<EffectDspState> state;
    {
        DelayCommand cmd;
        cmd.state = &state;
        cmd.effect_enabled = 1;
        cmd.parameter = delay_parameter(1, 10, 10);
        const auto out = run(cmd, 1, 5, impulse(0));
        // 48 per ms, a delay of 480 whose ring wraps at 479: the impulse is back 479 ticks later.
        for (size_t i = 0; i < out[0].size(); ++i)
            ASSERT_EQ(out[0][i], i == 479 ? 1.0f : 0.0f) << i;
        EXPECT_EQ(static_cast<DelayState&>(*state).lines[0].delay(), 480u);
    }
    for (uint8_t status : {1, 0}) {
        // After one frame the game sends new gains: status 1 keeps the echo in the line, 0 drops it.
        DelayCommand cmd;
        cmd.state = &state;
        cmd.effect_enabled = 1;
        cmd.parameter = delay_parameter(1, 10, 10);
        Frame f(240, 12);
        cmd.outputs[0] = 6;
        f.buffer(0)[0] = 1.0f;
        cmd.process(f.list);
        f.buffer(0)[0] = 0.0f;
        cmd.parameter.status = status;
        cmd.parameter.out_gain = kOne / 2;
        cmd.process(f.list);
        EXPECT_EQ(f.buffer(6)[239], status == 1 ? 0.5f : 0.0f) << int(status);
    }
    {
        // Six channels, spread 0: each channel echoes only itself; the low-frequency channel
        // feeds back with the plain gain, the others with 0.98 of it.
        DelayCommand cmd;
        cmd.state = &state;
        cmd.effect_enabled = 1;
        cmd.parameter = delay_parameter(6, 10, 10);
        cmd.parameter.feedback_gain = kOne / 2;
        const auto out =
            run(cmd, 6, 5, [](uint32_t c, uint32_t i) { return (c == 0 || c == 3) && i == 0 ? 1.0f : 0.0f; });
        EXPECT_EQ(static_cast<DelayState&>(*state).cross, 0.0f);
        for (uint32_t c : {1u, 2u, 4u, 5u})
            for (float v : out[c])
                ASSERT_EQ(v, 0.0f) << c;
        EXPECT_FLOAT_EQ(out[0][2 * 479], 0.49f);
        EXPECT_FLOAT_EQ(out[3][2 * 479], 0.5f);
    }
}

TEST(Delay, TwoChannelNetworkMatchesNumpy) {
    std::unique_ptr<EffectDspState> state;
    DelayCommand cmd;
    cmd.state = &state;
    cmd.effect_enabled = 1;
    cmd.parameter = delay_parameter(2, 20, 7); // 336 samples
    cmd.parameter.feedback_gain = 11000;
    cmd.parameter.channel_spread = 5000;
    cmd.parameter.lowpass_amount = 6000;
    cmd.parameter.dry_gain = 8192;
    cmd.parameter.out_gain = 12000;
    cmd.parameter.in_gain = 15000;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-1000.0f, 1000.0f);
    std::vector<float> x(2 * 240 * 20);
    for (float& v : x)
        v = noise(rng);
    const auto out =
        run(cmd, 2, 20, [&](uint32_t c, uint32_t i) { return x[(i / 240) * 480 + c * 240 + i % 240]; });
    std::vector<float> y;
    for (uint32_t k = 0; k < 20; ++k)
        for (uint32_t c = 0; c < 2; ++c)
            y.insert(y.end(), out[c].begin() + k * 240, out[c].begin() + (k + 1) * 240);
    char args[256];
    std::snprintf(args, sizeof args, " 240 %.9g %.9g %.9g %.9g %.9g %.9g 336", 15000 / 16384.0,
                  11000 / 16384.0, 5000 / 16384.0, 6000 / 16384.0, 12000 / 16384.0, 8192 / 16384.0);
    const double e = dsp_fixture::run_for_number("/usr/bin/python3 '" EFFECTS_CHECK "' delay '" +
                                                 dsp_fixture::write_floats("delay_in.f32", x) + "' '" +
                                                 dsp_fixture::write_floats("delay_out.f32", y) + "'" + args);
    EXPECT_LT(e, 1e-5);
}

namespace {

ReverbParameter reverb_parameter(uint16_t channels, uint32_t early_mode, uint32_t late_mode) {
    ReverbParameter p;
    p.channel_count_max = p.channel_count = channels;
    p.sample_rate = 48 * 16384;
    p.early_mode = early_mode;
    p.late_mode = late_mode;
    p.early_gain = p.input_gain = p.wet_gain = kOne;
    p.late_gain = 0;
    p.decay_time = kOne;
    p.hf_decay_ratio = kOne;
    return p;
}

} // namespace

TEST(Reverb, EarlyReflectionsLandOnTheTablesSamples) {
    // Tap times (ms) and gains of modes 0-3, and each tap's channel for 1, 2, 4 and 6 channels.
    const float times[4][10] = {{0, 3.5f, 2.8f, 3.9f, 2.7f, 13.4f, 7.9f, 8.4f, 9.9f, 12},
                                {0, 11.8f, 5.5f, 11.2f, 10.4f, 38.1f, 22.2f, 29.6f, 21.2f, 24.8f},
                                {0, 41.5f, 20.5f, 41.3f, 0, 29.5f, 33.8f, 45.2f, 46.8f, 0},
                                {33.1f, 43.3f, 22.8f, 37.9f, 14.9f, 35.3f, 17.9f, 34.2f, 0, 43.3f}};
    const float gains[4][10] = {{0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.68f, 0.68f},
                                {0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.68f, 0.68f, 0.68f, 0.68f},
                                {0.5f, 0.7f, 0.7f, 0.68f, 0.5f, 0.68f, 0.68f, 0.7f, 0.68f, 0},
                                {0.93f, 0.92f, 0.87f, 0.86f, 0.94f, 0.81f, 0.8f, 0.77f, 0.76f, 0.65f}};
    const std::pair<uint16_t, std::array<int, 10>> routes[] = {{1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                                                               {2, {0, 0, 1, 1, 0, 1, 0, 0, 1, 1}},
                                                               {4, {0, 0, 1, 1, 0, 1, 2, 2, 3, 3}},
                                                               {6, {0, 0, 1, 1, 4, 4, 2, 2, 3, 3}}};
    for (int mode = 0; mode < 4; ++mode)
        for (const auto& [channels, route] : routes) {
            std::unique_ptr<EffectDspState> state;
            ReverbCommand cmd;
            cmd.state = &state;
            cmd.effect_enabled = 1;
            cmd.parameter = reverb_parameter(channels, uint32_t(mode), 4);
            const auto out = run(cmd, channels, 10, impulse(0));
            std::vector<std::vector<float>> want(channels, std::vector<float>(2400, 0.0f));
            for (int t = 0; t < 10; ++t) {
                const size_t at = size_t(std::nearbyint(times[mode][t] * 48.0f)) + 1;
                const float g = gains[mode][t] * (channels == 2 && (t == 4 || t == 5) ? 0.5f : 1.0f);
                want[size_t(route[size_t(t)])][at] += g;
                if (channels == 6) want[5][at] += g * 0.2f;
            }
            for (uint16_t c = 0; c < channels; ++c)
                for (size_t i = 0; i < 2400; ++i)
                    ASSERT_NEAR(out[c][i], want[c][i], 1e-5)
                        << "mode " << mode << " channels " << channels << " c " << c << " at " << i;
        }
}

TEST(Reverb, LateReverberationTimeFollowsTheDecayTime) {
    for (float decay : {1.0f, 2.5f}) {
        std::unique_ptr<EffectDspState> state;
        ReverbCommand cmd;
        cmd.state = &state;
        cmd.effect_enabled = 1;
        cmd.parameter = reverb_parameter(1, 0, 0); // early mode 0's 12.5 ms late pre-delay, no early taps
        cmd.parameter.early_gain = 0;
        cmd.parameter.late_gain = kOne;
        cmd.parameter.decay_time = int32_t(decay * 16384);
        cmd.parameter.colouration = kOne / 2;
        const auto out = run(cmd, 1, uint32_t(decay * 200 * 1.5f), impulse(0));
        const double rt =
            dsp_fixture::run_for_number("/usr/bin/python3 '" EFFECTS_CHECK "' rt60 '" +
                                        dsp_fixture::write_floats("reverb_ir.f32", out[0]) + "' 48000");
        EXPECT_NEAR(rt, decay, 0.15 * decay) << decay;
    }
}

TEST(Reverb, ModesAndRatesAreBounded) {
    ReverbParameter p = reverb_parameter(2, 9, 17); // modes above 4 take the last row
    ReverbState st(p.samples_per_ms(), false);
    update_reverb_parameters(st, p);
    for (float g : st.tap_gains)
        EXPECT_EQ(g, 0.0f);
    EXPECT_EQ(st.lines[3].delay(), uint32_t(std::nearbyint(170.6153f * 48)));
    // The rate field: kHz x 16384 as written, Hz x 16384 read as such, never above 192 per ms.
    p.sample_rate = 48000u * 16384u;
    EXPECT_EQ(p.samples_per_ms(), 48u);
    p.sample_rate = 0xFFFFFFFFu;
    EXPECT_EQ(p.samples_per_ms(), 192u);
    // A pre-delay past the line lands its taps on the line's end, inside it.
    p = reverb_parameter(1, 3, 0);
    p.pre_delay = 1000 * 16384;
    ReverbState far(p.samples_per_ms(), false);
    update_reverb_parameters(far, p);
    EXPECT_EQ(far.tap_delays[0], far.pre_delay.max_delay() + 1);
    EXPECT_EQ(far.late_pre_delay, far.pre_delay.max_delay());
}

namespace {

Reverb3dParameter reverb3d_parameter(uint16_t channels) {
    Reverb3dParameter p;
    p.channel_count_max = p.channel_count = channels;
    p.sample_rate = 48000;
    p.hf_reference = 5000;
    p.decay_time = 1.5f;
    p.hf_decay_ratio = 0.8f;
    p.diffusion = 100;
    p.density = 100;
    p.reflections_delay = 0.01f;
    p.reverb_delay = 0.02f;
    p.dry_gain = 1.0f;
    return p;
}

} // namespace

TEST(Reverb3d, ParametersFiltersAndLateLines) {
    Reverb3dParameter p = reverb3d_parameter(1);
    Reverb3dState st(p.bounded_rate());
    p.density = 0;
    update_reverb3d_parameters(st, p);
    const uint32_t minima[4] = {240, 288, 624, 672};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(st.lines[i].delay(), minima[i]);
    EXPECT_EQ(st.lowpass_coefficient, 0.0f); // room high-frequency level 0 mB
    EXPECT_EQ(st.lowpass_weight, 1.0f);
    EXPECT_EQ(st.early_gain, 1.0f);
    p.room_hf = -1000;
    p.room = 6000; // above 5000 is limited, then 0 mB or more is gain 1
    p.reverb = -2000;
    update_reverb3d_parameters(st, p);
    EXPECT_GT(st.lowpass_coefficient, 0.0f);
    EXPECT_EQ(st.late_gain, 1.0f);
    // The late pre-delay is kept inside the 400 ms line.
    p.reflections_delay = 0.3f;
    p.reverb_delay = 0.3f;
    update_reverb3d_parameters(st, p);
    EXPECT_EQ(st.late_pre_delay, st.pre_delay.max_delay());
    // Mono carries late lines 0 and 1, stereo each on its own channel: a mono run equals the
    // sum of the stereo channels minus the doubled dry and early parts, which the impulse into
    // a fully wet, early-less set-up leaves out.
    auto late_only = [](uint16_t channels) {
        Reverb3dParameter q = reverb3d_parameter(channels);
        q.reflections = -10000;
        q.dry_gain = 0;
        std::unique_ptr<EffectDspState> state;
        Reverb3dCommand cmd;
        cmd.state = &state;
        cmd.effect_enabled = 1;
        cmd.parameter = q;
        return run(cmd, channels, 4, impulse(0));
    };
    const auto mono = late_only(1), stereo = late_only(2);
    double energy = 0;
    for (size_t i = 0; i < mono[0].size(); ++i) {
        ASSERT_NEAR(mono[0][i], stereo[0][i] + stereo[1][i], 1e-5) << i;
        energy += double(mono[0][i]) * mono[0][i];
    }
    EXPECT_GT(energy, 0.0);
}

TEST(EffectCommands, DisabledPathsAreByteExactCopiesAndBadChannelCountsBypass) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-30000.0f, 30000.0f);
    Frame f(240, 12);
    for (float& v : f.storage)
        v = noise(rng);
    const std::vector<float> before = f.storage;
    auto check = [&](EffectCommand& cmd, uint16_t channels, const char* what) {
        for (uint16_t c = 0; c < 6; ++c) {
            cmd.inputs[c] = c;
            cmd.outputs[c] = c; // in place: untouched
        }
        cmd.process(f.list);
        EXPECT_EQ(std::memcmp(f.storage.data(), before.data(), before.size() * 4), 0) << what;
        for (uint16_t c = 0; c < 6; ++c)
            cmd.outputs[c] = uint16_t(6 + c);
        cmd.process(f.list);
        for (uint16_t c = 0; c < 6; ++c)
            EXPECT_EQ(std::memcmp(f.buffer(6 + c), f.buffer(c), 240 * 4) == 0, c < channels)
                << what << " " << c;
        f.storage = before;
    };
    std::unique_ptr<EffectDspState> state;
    DelayCommand delay;
    delay.state = &state;
    delay.parameter = delay_parameter(4, 10, 10);
    check(delay, 4, "disabled delay");
    ReverbCommand reverb;
    reverb.state = &state;
    reverb.effect_enabled = 1;
    reverb.parameter = reverb_parameter(3, 0, 0); // three channels: copied, no reverb
    check(reverb, 3, "three-channel reverb");
    EXPECT_EQ(state, nullptr);
    Reverb3dCommand r3;
    r3.state = &state;
    r3.parameter = reverb3d_parameter(6);
    check(r3, 6, "disabled 3D reverb");
    LimiterCommand limiter(2);
    limiter.state = &state;
    limiter.parameter.channel_count = 2;
    check(limiter, 2, "disabled limiter");
    CompressorCommand compressor;
    compressor.state = &state;
    compressor.effect_enabled = 1;
    compressor.parameter.channel_count = 5;
    compressor.parameter.ratio = 2;
    check(compressor, 5, "five-channel compressor");
}

TEST(EffectCommands, LongMaximumParameterNoiseStaysFinite) {
    // 60 s of full-scale noise through six-channel delay, reverb and 3D reverb at the ends of
    // their ranges (longest lines and decays, strongest feedback and diffusion).
    std::unique_ptr<EffectDspState> ds, rs, r3s;
    DelayCommand delay;
    delay.state = &ds;
    delay.effect_enabled = 1;
    delay.parameter = delay_parameter(6, 2000, 2000);
    delay.parameter.feedback_gain = delay.parameter.channel_spread = delay.parameter.dry_gain = kOne;
    ReverbCommand reverb;
    reverb.state = &rs;
    reverb.effect_enabled = 1;
    reverb.long_pre_delay = true;
    reverb.parameter = reverb_parameter(6, 3, 3);
    reverb.parameter.late_gain = reverb.parameter.dry_gain = kOne;
    reverb.parameter.decay_time = 20 * 16384;
    reverb.parameter.pre_delay = 300 * 16384;
    reverb.parameter.hf_decay_ratio = kOne / 10;
    Reverb3dCommand r3;
    r3.state = &r3s;
    r3.effect_enabled = 1;
    r3.parameter = reverb3d_parameter(6);
    r3.parameter.decay_time = 20.0f;
    r3.parameter.hf_decay_ratio = 2.0f;
    r3.parameter.reflections_delay = 0.3f;
    r3.parameter.reverb_delay = 0.1f;
    Frame f(240, 12);
    for (auto* c : {static_cast<EffectCommand*>(&delay), static_cast<EffectCommand*>(&reverb),
                    static_cast<EffectCommand*>(&r3)})
        for (uint16_t k = 0; k < 6; ++k)
            c->inputs[k] = c->outputs[k] = k;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> noise(-32768.0f, 32767.0f);
    float peak = 0;
    for (int frame = 0; frame < 12000; ++frame) {
        for (size_t i = 0; i < 6 * 240; ++i)
            f.storage[i] = noise(rng);
        delay.process(f.list);
        reverb.process(f.list);
        r3.process(f.list);
        delay.parameter.status = reverb.parameter.status = r3.parameter.status = 2;
        for (size_t i = 0; i < 6 * 240; ++i) {
            ASSERT_TRUE(std::isfinite(f.storage[i])) << "frame " << frame;
            peak = std::max(peak, std::fabs(f.storage[i]));
        }
    }
    EXPECT_GT(peak, 0.0f);
}

TEST(Limiter, LookAheadGainAndStatistics) {
    std::unique_ptr<EffectDspState> state;
    LimiterCommand cmd(2);
    cmd.state = &state;
    cmd.effect_enabled = 1;
    LimiterParameter& p = cmd.parameter;
    p.channel_count = 2;
    p.attack = 0.5f;
    p.release = 0.01f;
    p.threshold = 1.0f;
    p.input_gain = p.output_gain = 1.0f;
    p.look_ahead = 48;
    p.look_ahead_max = 96;
    uint8_t stats[48];
    std::memset(stats, 0x7F, sizeof stats);
    cmd.statistics = stats;
    p.statistics_reset = 1;
    // Quiet input under a threshold of 1.0: the gain stays 1 and the output is the input of 48
    // samples earlier.
    auto quiet = [](uint32_t c, uint32_t i) { return float((i * 37 + c * 11) % 2000) - 1000.0f; };
    const auto out = run(cmd, 2, 2, quiet);
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < 480; ++i)
            ASSERT_NEAR(out[c][i], i < 48 ? 0.0f : quiet(c, i - 48), 0.01f) << c << " " << i;
    float gmin[6];
    std::memcpy(gmin, stats + 24, sizeof gmin);
    for (float g : gmin)
        EXPECT_EQ(g, 1.0f); // reset in all six slots, then the gains stayed 1
    float imax, want_max = 0;
    std::memcpy(&imax, stats, 4);
    // The request stays set here, so the second frame's maximum is what is left.
    for (uint32_t i = 240; i < 480; ++i)
        want_max = std::max(want_max, std::fabs(quiet(0, i)) / 32767.0f);
    EXPECT_FLOAT_EQ(imax, want_max);
    // A loud input above a threshold of 0.5 is pulled down towards it.
    p.threshold = 0.5f;
    const auto loud = run(cmd, 1, 20, [](uint32_t, uint32_t) { return 30000.0f; });
    EXPECT_NEAR(loud[0].back(), 0.5f * 32767.0f, 200.0f);
    // Look-aheads of 0, below 0 and above the maximum are held to 1..maximum and still end.
    for (int32_t la : {0, -5, 1000}) {
        p.look_ahead = la;
        p.status = 0;
        run(cmd, 2, 2, quiet);
    }
    p.look_ahead_max = -1;
    p.status = 0;
    run(cmd, 2, 1, quiet);
    EXPECT_EQ(static_cast<LimiterState&>(*state).max, 1);
}

TEST(Compressor, SteadyGainSilenceAndDeadBand) {
    std::unique_ptr<EffectDspState> state;
    CompressorCommand cmd;
    cmd.state = &state;
    cmd.effect_enabled = 1;
    CompressorParameter& p = cmd.parameter;
    p.channel_count = 2;
    p.ratio = 2.0f;
    p.threshold = -20.0f;
    p.power_averaging = 0.05f;
    p.attack = 0.01f;
    p.release = 0.005f;
    // A steady -10 dB level (mean power 0.1 of full scale) wants 10^(-5/20) = 0.562.
    const float level = 32768.0f * std::sqrt(0.1f);
    const auto out = run(cmd, 2, 10, [&](uint32_t, uint32_t) { return level; });
    EXPECT_NEAR(out[0].back() / level, std::pow(10.0f, -5.0f / 20.0f), 1e-3);
    EXPECT_NEAR(out[1].back() / level, 0.5623f, 1e-3);
    // Silence: the level used is -100 dB and the gain heads back to 1.
    const auto quiet = run(cmd, 2, 40, [](uint32_t, uint32_t) { return 0.0f; });
    EXPECT_NEAR(static_cast<CompressorState&>(*state).gain, 1.0f, 1e-3);
    (void)quiet;
    // Make-up gain: ((1/2 - 1) x -10) - 3 = 2 dB.
    p.makeup_enabled = 1;
    p.status = 1;
    run(cmd, 2, 1, [](uint32_t, uint32_t) { return 0.0f; });
    EXPECT_NEAR(static_cast<CompressorState&>(*state).output_gain, std::pow(10.0f, 2.0f / 20.0f), 1e-6);
}

TEST(BufferEffects, AuxiliaryRingsRecordsAndTruncation) {
    constexpr uint32_t kMax = 4800;
    std::vector<int32_t> send(32 + kMax, 0), ret(32 + kMax, 0); // a 128-byte header, then the ring
    auto info = [](std::vector<int32_t>& b) { return reinterpret_cast<BufferInfo*>(b.data() + 16); };
    for (uint32_t i = 0; i < kMax; ++i)
        ret[32 + i] = int32_t(i);
    Frame f(240, 4);
    auto command = [&](uint32_t channel) {
        AuxiliaryBufferCommand c;
        c.input = int32_t(channel);
        c.output = int32_t(2 + channel);
        c.send_info = uint64_t(uintptr_t(info(send)));
        c.send_data = uint64_t(uintptr_t(send.data() + 32));
        c.return_info = uint64_t(uintptr_t(info(ret)));
        c.return_data = uint64_t(uintptr_t(ret.data() + 32));
        c.count_max = kMax;
        c.write_offset = channel * 240;
        c.update_count = channel == 1 ? 480 : 0;
        c.effect_enabled = 1;
        return c;
    };
    // Stereo: the left channel at the offsets, the right one 240 after them; the right
    // channel's command advances both offsets by 480.
    for (uint32_t i = 0; i < 240; ++i)
        f.buffer(1)[i] = float(1000 + i);
    f.buffer(0)[0] = 1.9f;
    f.buffer(0)[1] = -1.9f;
    info(ret)->read_offset = 1000;
    auto left = command(0), right = command(1);
    left.process(f.list);
    right.process(f.list);
    EXPECT_EQ(send[32 + 0], 1);
    EXPECT_EQ(send[32 + 1], -1);
    EXPECT_EQ(send[32 + 240], 1000);
    EXPECT_EQ(f.buffer(0)[0], 1.0f); // the input keeps the truncated values
    EXPECT_EQ(f.buffer(0)[1], -1.0f);
    EXPECT_EQ(info(send)->write_offset, 480u);
    EXPECT_EQ(info(ret)->read_offset, 1480u);
    EXPECT_EQ(f.buffer(2)[0], 1000.0f);
    EXPECT_EQ(f.buffer(3)[0], 1240.0f);
    // Mono from 4700 of 4800: 100 samples at 4700, the other 140 at 0.
    for (uint32_t i = 0; i < 240; ++i)
        f.buffer(0)[i] = float(i);
    info(send)->write_offset = 4700;
    info(ret)->read_offset = 4700;
    auto mono = command(0);
    mono.update_count = 240;
    mono.process(f.list);
    EXPECT_EQ(send[32 + 4700], 0);
    EXPECT_EQ(send[32 + 4799], 99);
    EXPECT_EQ(send[32 + 0], 100);
    EXPECT_EQ(send[32 + 139], 239);
    EXPECT_EQ(info(send)->write_offset, 140u);
    EXPECT_EQ(f.buffer(2)[99], 4799.0f);
    EXPECT_EQ(f.buffer(2)[100], 0.0f);
    EXPECT_EQ(f.buffer(2)[239], 139.0f);
    // A start beyond the ring skips the copy, keeps the offsets, and the return is silent.
    info(ret)->read_offset = kMax + 1;
    auto late = command(0);
    late.update_count = 240;
    late.process(f.list);
    EXPECT_EQ(info(ret)->read_offset, kMax + 1);
    for (uint32_t i = 0; i < 240; ++i)
        ASSERT_EQ(f.buffer(2)[i], 0.0f);
    // Disabled with input = output: the buffer is unchanged and the renderer's offsets are zeroed.
    auto off = command(0);
    off.effect_enabled = 0;
    off.output = 0;
    const std::vector<float> before(f.buffer(0), f.buffer(0) + 240);
    info(send)->lost_count = 7;
    off.process(f.list);
    EXPECT_EQ(std::memcmp(before.data(), f.buffer(0), 240 * 4), 0);
    EXPECT_EQ(info(send)->write_offset, 0u);
    EXPECT_EQ(info(ret)->read_offset, 0u);
    EXPECT_EQ(info(send)->lost_count, 7u);
    const std::pair<float, int32_t> conversions[] = {
        {NAN, 0}, {3e9f, INT32_MAX}, {-3e9f, INT32_MIN}, {-2.7f, -2}};
    for (auto [v, want] : conversions)
        EXPECT_EQ(sample_to_s32(v), want) << v;
}

TEST(BufferEffects, CaptureCountsLostSamples) {
    constexpr uint32_t kMax = 4800;
    std::vector<int32_t> buffer(32 + kMax, 0);
    auto* game = reinterpret_cast<BufferInfo*>(buffer.data());
    auto* mine = reinterpret_cast<BufferInfo*>(buffer.data() + 16);
    Frame f(240, 2);
    for (uint32_t i = 0; i < 240; ++i)
        f.buffer(0)[i] = float(i) + 0.5f;
    CaptureBufferCommand c;
    c.input = 0;
    c.game_info = uint64_t(uintptr_t(game));
    c.renderer_info = c.game_info + 64;
    c.data = uint64_t(uintptr_t(buffer.data() + 32));
    c.count_max = kMax;
    c.update_count = 480;
    c.effect_enabled = 1;
    mine->total_count = 6000;
    game->total_count = 1000; // 5000 ahead of the game, more than the ring holds
    mine->lost_count = 30;
    game->lost_count = 10;
    mine->write_offset = 4700;
    c.process(f.list);
    EXPECT_EQ(mine->lost_count, 20u + 480u);
    EXPECT_EQ(mine->write_offset, (4700u + 480u) % kMax);
    EXPECT_EQ(mine->total_count, 5000u + 380u);
    EXPECT_EQ(buffer[32 + 4700], 0);
    EXPECT_EQ(buffer[32 + 4701], 1);
    EXPECT_EQ(buffer[32 + 0], 100);
    EXPECT_EQ(f.buffer(0)[1], 1.0f);
    // The wrapping sum takes the game's count less one.
    mine->lost_count = 5;
    game->lost_count = 10;
    c.update_count = 10;
    mine->total_count = 10000;
    game->total_count = 0;
    c.process(f.list);
    EXPECT_EQ(mine->lost_count, 9u);
    c.effect_enabled = 0;
    c.process(f.list);
    EXPECT_EQ(mine->write_offset, 0u);
    EXPECT_EQ(mine->total_count, 0u);
}
