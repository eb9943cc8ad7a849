// The renderer's DSP commands on small fixtures: rounding and ramps, depop and downmix, the
// sinks' conversion and blocks, the upsampler, the data-source decoder and resampler (against
// the committed tables' rules and an exact sine), ADPCM, the estimators and the generator.
#include "services/audren/Dsp/Command/biquad_commands.h"
#include "services/audren/Dsp/Command/buffer_commands.h"
#include "services/audren/Dsp/Command/data_source_command.h"
#include "services/audren/Dsp/Command/delay_command.h"
#include "services/audren/Dsp/Command/dynamics_commands.h"
#include "services/audren/Dsp/Command/mix_commands.h"
#include "services/audren/Dsp/Command/reverb_command.h"
#include "services/audren/Dsp/Command/sink_commands.h"
#include "services/audren/Dsp/dsp_math.h"
#include "services/audren/Dsp/dsp_vector.h"
#include "services/audren/Dsp/resampler_tables.h"
#include "services/audren/Server/command_estimator.h"
#include "services/audren/Server/command_generator.h"
#include "services/audren/Server/render_loop.h"
#include "services/audren/Server/render_system.h"
#include "services/audren/Utils/span_io.h"

#include "dsp_fixture.h"
#include "support/child_case.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

using namespace zelk::audren;
using dsp_fixture::Frame;
using dsp_fixture::write_floats;

namespace {

// Runs the depop over a zeroed block, so the returned samples are the fading tail alone. left
// receives the value from which the next block would go on.
std::vector<float> run_depop(float value, uint32_t n, float& left) {
    std::vector<float> b(n, 0.0f);
    left = apply_depop(b.data(), value, n, kDepopDecay48k);
    return b;
}

} // namespace

TEST(DspMath, RoundingTiesToEvenKeepsTheSignOfZeroAndBothFormsAgree) {
    // The sign is compared on its own because == treats -0.0 and 0.0 as equal, so a form that lost
    // the sign of -0.4 would pass a plain comparison.
    for (float x : {0.5f, 1.5f, 2.5f, -0.4f, -2.5f, 7.5f, 1e8f, -0.0f, 123456.5f})
        EXPECT_EQ(std::signbit(round_sample_fast(x)), std::signbit(round_sample_library(x))) << x;
    EXPECT_EQ(round_sample(1.5f), 2.0f);
    EXPECT_EQ(round_sample(2.5f), 2.0f);
    EXPECT_TRUE(std::signbit(round_sample(-0.4f)));
    EXPECT_TRUE(std::isnan(round_sample(NAN)));
    // Covers about 85,700 values from -111000 to 111000 in steps of 2.59, so the fractions keep
    // changing. ASSERT stops at the first mismatch instead of reporting thousands.
    for (int i = -300000; i <= 300000; i += 7) {
        const float x = static_cast<float>(i) * 0.37f;
        ASSERT_EQ(round_sample_fast(x), round_sample_library(x)) << x;
    }
    // Conversion to 16 bits cuts the fraction off toward zero where the rounding above goes to the
    // nearest value: 12.9 becomes 12, not 13. Values out of range clamp to the ends, and NaN
    // becomes 0.
    const std::pair<float, int16_t> s16[] = {
        {40000.0f, 32767}, {-40000.0f, -32768}, {12.9f, 12}, {-12.9f, -12}, {NAN, 0}};
    for (auto [v, want] : s16)
        EXPECT_EQ(sample_to_s16(v), want) << v;
}

TEST(DspMath, FourWideBlocksEqualTheScalarFormsBitForBit) {
    // Ties, signed zeros, values at and past 2^23, infinities and NaN among random samples;
    // lengths that leave a tail after the four-wide part.
    std::vector<float> in = {0.5f,  1.5f,     2.5f,      -0.4f, -2.5f, 8388607.5f, 8388608.0f,
                             -1e9f, INFINITY, -INFINITY, NAN,   -0.0f, 3.0f};
    // The fixed seed gives the same samples on each run. The total of 1003 is 4 x 250 + 3, which
    // leaves a tail of three after the four-wide part. Dividing a number within 2^23 of zero by 97
    // gives samples up to about 86480 with varied fractions.
    uint32_t seed = 7;
    while (in.size() < 1003) {
        seed = seed * 1664525u + 1013904223u;
        in.push_back(float(int32_t(seed >> 8) - (1 << 23)) / 97.0f);
    }
    const uint32_t n = uint32_t(in.size());
    std::vector<float> base(n);
    for (uint32_t i = 0; i < n; ++i)
        base[i] = float(i % 17) - 8.0f;
    // Bit for bit; a NaN sum may carry either operand's payload, so sums that are NaN only
    // have to be NaN.
    auto same = [](const std::vector<float>& want, const std::vector<float>& got, bool add) {
        // Comparing bytes tells -0.0 from 0.0 and lets a NaN equal the same NaN, neither of which
        // == would do.
        for (size_t i = 0; i < want.size(); ++i) {
            if (add && std::isnan(want[i]) && std::isnan(got[i])) continue;
            if (std::memcmp(&want[i], &got[i], sizeof(float)) != 0) return false;
        }
        return true;
    };
    // Both scalar roundings serve as the reference in turn, so the block functions have to agree
    // with each of them, in the overwriting and in the adding mode.
    for (auto round : {round_sample_fast, round_sample_library})
        for (bool add : {false, true}) {
            for (float gain : {0.5f, 0.7071f, -1.25f, 3.0f}) {
                // Both outputs start from the same nonzero base. In adding mode it is part of the
                // expected sum; in overwriting mode any of it left in got shows as a mismatch.
                std::vector<float> want = base, got = base;
                for (uint32_t i = 0; i < n; ++i)
                    want[i] = add ? round(in[i] * gain) + want[i] : round(in[i] * gain);
                apply_volume_block(in.data(), gain, got.data(), n, add);
                EXPECT_TRUE(same(want, got, add)) << gain << (add ? " added" : "");
            }
            const float step = (0.9f - 0.1f) / float(n);
            std::vector<float> want = base, got = base;
            float g = 0.1f, last = g;
            // The gain is built by repeated addition, not as 0.1 + i x step: the two round
            // differently, and the comparison is bit for bit. last keeps the gain used for the
            // final sample, not the one after it, which is what the block function has to return.
            for (uint32_t i = 0; i < n; ++i) {
                want[i] = add ? round(in[i] * g) + want[i] : round(in[i] * g);
                last = g;
                g = g + step;
            }
            EXPECT_EQ(apply_ramp_block(in.data(), 0.1f, step, got.data(), n, add), last);
            EXPECT_TRUE(same(want, got, add)) << "ramp" << (add ? " added" : "");
        }
}

TEST(MixCommands, RampsRoundingAndLastSamples) {
    Frame f(4, 3);
    std::fill_n(f.buffer(0), 4, 100.0f);
    VolumeRampCommand ramp;
    ramp.input = 0;
    ramp.output = 1;
    ramp.previous_volume = 0;
    ramp.volume = 1;
    // The step is (1 - 0) / 4 = 0.25 and the first sample still uses the previous volume, so 100
    // becomes 0, 25, 50, 75. The target volume itself is not reached within this frame.
    ramp.process(f.list);
    EXPECT_EQ(std::vector<float>(f.buffer(1), f.buffer(1) + 4), (std::vector<float>{0, 25, 50, 75}));

    // 0.5 x 3 -> 2, 0.5 x 5 -> 2 (ties to even), -0.4 adds -0.0.
    float* in = f.buffer(0);
    in[0] = 3, in[1] = 5, in[2] = -0.8f, in[3] = 7;
    std::fill_n(f.buffer(2), 4, 10.0f);
    MixCommand mix;
    mix.input = 0;
    mix.output = 2;
    mix.volume = 0.5f;
    mix.process(f.list);
    EXPECT_EQ(f.buffer(2)[0], 12.0f);
    EXPECT_EQ(f.buffer(2)[1], 12.0f);
    EXPECT_EQ(f.buffer(2)[2], 10.0f);

    // The ramp's last product 7.5 is kept as 8; a grouped pair at 0/0 leaves its output alone.
    VoiceState state;
    state.last_samples[1] = 5;
    std::fill_n(f.buffer(0), 4, 7.5f);
    std::fill_n(f.buffer(2), 4, 0.0f);
    MixRampCommand send;
    send.input = 0;
    send.output = 2;
    // Equal start and end volumes make the ramp flat, so the last product is 7.5 x 1.0, a tie that
    // rounds to the even 8.
    send.previous_volume = send.volume = 1.0f;
    send.state = &state;
    send.last_sample_slot = 3;
    send.process(f.list);
    EXPECT_EQ(state.last_samples[3], 8.0f);
    MixRampGroupedCommand grouped;
    grouped.count = 2;
    grouped.inputs[0] = grouped.inputs[1] = 0;
    grouped.outputs[0] = 1;
    grouped.outputs[1] = 2;
    grouped.volumes[0] = 1.0f;
    grouped.state = &state;
    const std::vector<float> before(f.buffer(2), f.buffer(2) + 4);
    grouped.process(f.list);
    EXPECT_EQ(std::vector<float>(f.buffer(2), f.buffer(2) + 4), before);
    // Skipping the silent pair must still clear its remembered sample. Slot 1 held 5; if that
    // stayed, a later depop would fade out a sound this voice was no longer sending.
    EXPECT_EQ(state.last_samples[1], 0.0f);
}

TEST(DepopAndDownmix, DecaysFoldsAndSilences) {
    float left = 0;
    // Each sample is derived from the whole number before it, 100 to 96 to 92 to 89 to 86, and
    // left equals the last one written. The negative run below has to mirror it exactly, so
    // rounding may not favour one sign.
    std::vector<float> up = run_depop(100, 4, left);
    EXPECT_EQ(up, (std::vector<float>{96, 92, 89, 86}));
    EXPECT_EQ(left, 86.0f);
    std::vector<float> down = run_depop(-100, 4, left);
    EXPECT_EQ(down, (std::vector<float>{-96, -92, -89, -86}));
    EXPECT_EQ(left, -86.0f);
    // A remainder this small must reach exactly 0 within three samples, so that a fade comes to an
    // end.
    run_depop(0.4f, 3, left);
    EXPECT_EQ(left, 0.0f);

    Frame f(2, 6);
    std::fill_n(f.buffer(0), 2, 100.0f);
    std::fill_n(f.buffer(2), 2, 100.0f);
    // Buffers 4 and 5 hold 55 although the rear inputs are pointed at the silent buffer 3 below.
    // The 55 is there for the final loop, which checks that these outputs were cleared.
    for (int b = 3; b < 6; ++b)
        std::fill_n(f.buffer(b), 2, b == 3 ? 0.0f : 55.0f);
    DownMixSurroundToStereoCommand d;
    for (uint16_t i = 0; i < 6; ++i)
        d.inputs[i] = d.outputs[i] = i;
    d.inputs[4] = d.inputs[5] = 3; // rear channels silent
    d.process(f.list);
    // Buffers 0 and 2 both held 100 and the other inputs of this sum were silent, so 171 means
    // that buffer 2 was folded into the left at about 0.71 and the result rounded.
    EXPECT_EQ(f.buffer(0)[0], 171.0f);
    for (int b = 2; b < 6; ++b)
        EXPECT_EQ(f.buffer(b)[1], 0.0f) << b;

    // The prepare step moves the last sample once; the mix step stops at the list's end.
    VoiceState state;
    state.last_samples[0] = 100;
    std::vector<float> depop(8, 0.0f);
    DepopPrepareCommand prepare;
    prepare.count = 2;
    prepare.buffers[0] = 1;
    prepare.state = &state;
    prepare.depop = depop;
    // The first call takes the last sample out of the voice state. If it stayed there, the second
    // call would add it again and depop[1] would be 200.
    prepare.process(f.list);
    prepare.process(f.list);
    EXPECT_EQ(depop[1], 100.0f);
    DepopForMixBuffersCommand fade;
    fade.first = 0;
    fade.count = 100;
    fade.depop = depop;
    std::fill(f.storage.begin(), f.storage.end(), 0.0f);
    fade.process(f.list);
    // With two samples per buffer the stored 100 decays to 96 and then 92: the first value lands
    // in the buffer, and the last replaces the depop entry as the start of the next frame.
    EXPECT_EQ(f.buffer(1)[0], 96.0f);
    EXPECT_EQ(depop[1], 92.0f);
}

TEST(Upsampler, DelaysTenInputsAndKeepsDc) {
    UpsamplerState st;
    std::vector<float> in(40, 1000.0f), out(240);
    upsample(out, in, 240, 40, st);
    EXPECT_EQ(out[0], 0.0f); // history[9] of an all-zero history after one push
    for (int i = 0; i < 6 * 10; ++i)
        EXPECT_EQ(out[i] == 0.0f, i < 6 * 10 && i % 6 == 0 ? true : out[i] == 0.0f);
    // The same state is used again, so these frames push the zeros of the start out of the
    // history. After that a constant input has to come out nearly constant, within 1.5 percent.
    for (int round = 0; round < 2; ++round)
        upsample(out, in, 240, 40, st);
    for (float v : out)
        EXPECT_NEAR(v, 1000.0f, 15.0f);
    // Together with the 40 above, these counts cover the ratios 6, 3 and 1.5 to 240 outputs. Each
    // count gets a fresh state and three frames, of which only the last is checked.
    for (uint32_t count : {80u, 160u}) {
        UpsamplerState s2;
        std::vector<float> in2(count, 1000.0f);
        for (int round = 0; round < 3; ++round)
            upsample(out, in2, 240, count, s2);
        for (float v : out)
            EXPECT_NEAR(v, 1000.0f, 15.0f) << count;
    }
}

TEST(SinkCommands, CircularBlocksAdvanceAndWrapAndCutAtTheRingEnd) {
    Frame f(240, 2);
    std::fill_n(f.buffer(0), 240, 1.0f);
    std::fill_n(f.buffer(1), 240, 2.0f);
    // The ring proper is 960 samples, or 1920 bytes. The 100 samples after it are a guard area
    // whose -1 must survive.
    std::vector<int16_t> ring(960 + 100, -1);
    CircularBufferSinkCommand c;
    c.inputs[1] = 1;
    c.input_count = 2;
    c.buffer = reinterpret_cast<uint64_t>(ring.data());
    c.size = 1920;
    // Each input becomes a block of its own, 240 samples or 480 bytes, without interleaving. One
    // command therefore fills 960 bytes: at offset 960 input 0 starts at ring[480] and input 1 at
    // ring[720], which fills the ring to its end.
    for (uint64_t offset : {0u, 960u}) {
        c.offset = offset;
        c.process(f.list);
        EXPECT_EQ(ring[offset / 2], 1);
        EXPECT_EQ(ring[offset / 2 + 240], 2);
    }
    EXPECT_EQ(ring[960], -1); // nothing past the ring
    // 700 bytes: the second block starts at byte 480 and is cut at 700.
    std::fill(ring.begin(), ring.end(), int16_t(-1));
    c.size = 700;
    c.offset = 0;
    c.process(f.list);
    // 700 bytes are 350 samples: the first block takes 0 to 239 and the second only 240 to 349, so
    // index 349 is the last one written.
    EXPECT_EQ(ring[349], 2);
    EXPECT_EQ(ring[350], -1);
}

TEST(ResamplerTables, MirrorRuleRowSumsAndFixedRows) {
    struct T {
        const float* rows;
        int taps;
        double low, high;
    } tables[] = {{&kResamplerA[0][0], 4, 0.9947, 1.0066}, {&kResamplerB[0][0], 4, 0.9990, 1.0008},
                  {&kResamplerC[0][0], 4, 0.9995, 1.0005}, {&kResamplerD[0][0], 8, 0.9987, 0.9993},
                  {&kResamplerE[0][0], 8, 0.9999, 1.0001}, {&kResamplerF[0][0], 8, 0.9999, 1.0001}};
    for (const T& t : tables) {
        for (int j = 0; j < 128; ++j) {
            double sum = 0;
            for (int k = 0; k < t.taps; ++k) {
                const float v = t.rows[j * t.taps + k];
                // A row read backwards equals the row at the mirrored fraction: the first
                // coefficient of row 0 is the last one of row 127. A table edited in one half only
                // fails here.
                ASSERT_EQ(v, t.rows[(127 - j) * t.taps + (t.taps - 1 - k)]) << j;
                // Each coefficient must be a whole multiple of 1/32768, which a float of this size
                // holds exactly, so the comparison needs no tolerance.
                ASSERT_EQ(v * 32768.0f, std::round(v * 32768.0f));
                sum += v;
            }
            // Passes over rows 0, 63, 64 and 127, whose sums are not held to the limits of the
            // table.
            if (j % 64 == 0 || j % 64 == 63) continue; // the given rows (E's row 0 sums to 1.00012)
            EXPECT_GE(sum, t.low - 1e-9) << j;
            EXPECT_LE(sum, t.high + 1e-9) << j;
        }
    }
    EXPECT_FLOAT_EQ(kResamplerA[0][1], 0.996063232f);
    EXPECT_FLOAT_EQ(kResamplerF[64][4], 0.567077637f);
}

namespace {

// One frame of a sine voice (16-bit, looping) through the decoder at the voice rate.
struct SineVoice {
    std::vector<int16_t> samples;
    CommandWaveBuffer buffers[4];
    VoiceState state;
    DecodeParameters p;
    SineVoice(uint32_t rate, double hz, uint8_t quality, size_t length = 48000) : samples(length) {
        for (size_t i = 0; i < length; ++i)
            samples[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * hz * double(i) / rate)));
        // The decoder reads through this raw address. The samples may be overwritten in place, but
        // growing the vector would leave the address dangling, and a copied SineVoice still points
        // at the data of its source.
        buffers[0].buffer = reinterpret_cast<uint64_t>(samples.data());
        buffers[0].buffer_size = uint32_t(length * 2);
        // The end is counted in samples and the size above in bytes: 48000 samples make a size of
        // 96000 and an end of 48000.
        buffers[0].end = int32_t(length);
        state.wave_buffer_valid[0] = 1;
        p.sample_rate = rate;
        p.quality = quality;
    }
    // Decodes count frames of n samples back to back into one vector. state carries over from
    // frame to frame and from call to call, so the sound runs on instead of starting again.
    std::vector<float> frames(int count, uint32_t n = 240) {
        std::vector<float> out(size_t(count) * n);
        for (int i = 0; i < count; ++i)
            decode_wave_buffers({out.data() + size_t(i) * n, n}, p, buffers, state, 48000, n);
        return out;
    }
};

// SNR in dB of out against the ideal sine (phase and amplitude fitted by least squares).
double snr_db(const std::vector<float>& out, double hz, size_t skip) {
    // Sums for the normal equations of a fit y = a sin + b cos. Starting at skip leaves out the
    // first outputs, where the resampler's history is still filling.
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t i = skip; i < out.size(); ++i) {
        const double s = std::sin(2 * M_PI * hz * double(i) / 48000),
                     c = std::cos(2 * M_PI * hz * double(i) / 48000);
        ss += s * s, sc += s * c, cc += c * c, ys += out[i] * s, yc += out[i] * c;
    }
    // Solves the two equations by Cramer's rule. a and b together can express any phase and gain,
    // so a plain delay or level change does not count as noise; only a change of shape does.
    const double det = ss * cc - sc * sc, a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double signal = 0, noise = 0;
    for (size_t i = skip; i < out.size(); ++i) {
        const double fit =
            a * std::sin(2 * M_PI * hz * double(i) / 48000) + b * std::cos(2 * M_PI * hz * double(i) / 48000);
        signal += fit * fit;
        noise += (out[i] - fit) * (out[i] - fit);
    }
    // A ratio of powers, hence the factor 10: noise with a thousandth of the signal's power gives
    // 30 dB.
    return 10 * std::log10(signal / noise);
}

} // namespace

TEST(Resampler, SineSweepsKeepTheirShapeAtBothQualities) {
    // Voice rates up to and over the renderer's, tones well inside the band.
    struct Case {
        uint32_t rate;
        double hz;
        uint8_t quality;
        double min_snr;
    } cases[] = {{32000, 1000, 0, 50}, {32000, 3000, 0, 35}, {32000, 1000, 1, 64}, {32000, 3000, 1, 55},
                 {44100, 2000, 0, 45}, {44100, 2000, 1, 60}, {56000, 1500, 0, 45}, {56000, 1500, 1, 60},
                 {96000, 1000, 0, 45}, {96000, 1000, 1, 60}};
    for (const Case& c : cases) {
        // The 40 frames give 9600 outputs, which at the fastest rate use up about 9600 x 96000 /
        // 48000 = 19200 samples. The 96000 samples made here are well beyond that, so the buffer's
        // end is not reached and cannot disturb the figure.
        SineVoice v(c.rate, c.hz, c.quality, 96000);
        const double snr = snr_db(v.frames(40), c.hz, 240);
        EXPECT_GT(snr, c.min_snr) << c.rate << " Hz voice, " << c.hz << " Hz tone, quality "
                                  << int(c.quality);
        // Puts the measured figure into the test report, so a slow decline can be seen while the
        // limit still holds.
        RecordProperty("snr_" + std::to_string(c.rate) + "_" + std::to_string(int(c.hz)) + "_q" +
                           std::to_string(c.quality),
                       std::to_string(snr));
    }
}

TEST(Resampler, SweepsMatchResamplePoly) {
    // A 32 kHz sweep from 100 Hz to 6 kHz and a 44.1 kHz one to 8 kHz, each resampled at both
    // qualities and set against scipy's polyphase resampler of the same samples (measured:
    // 37.2 / 55.9 dB at 32 kHz, 37.7 / 56.0 dB at 44.1 kHz).
    struct Case {
        uint32_t rate;
        double top;
        uint8_t quality;
        double min_snr;
    } cases[] = {{32000, 6000, 0, 34}, {32000, 6000, 1, 52}, {44100, 8000, 0, 34}, {44100, 8000, 1, 52}};
    for (const Case& c : cases) {
        // A tone of 0 Hz only makes room: one second of zeros that the loop below overwrites in
        // place, which keeps the buffer address valid.
        SineVoice v(c.rate, 0, c.quality, c.rate);
        const double seconds = 1.0;
        for (size_t i = 0; i < v.samples.size(); ++i) {
            const double t = double(i) / c.rate;
            // The phase is the integral of a frequency rising from 100 Hz to top, hence the 2
            // under the squared term. Multiplying the momentary frequency by t instead would make
            // the sweep rise twice as fast.
            const double phase = 2 * M_PI * (100 * t + (c.top - 100) * t * t / (2 * seconds));
            v.samples[i] = static_cast<int16_t>(std::lround(8000 * std::sin(phase)));
        }
        const std::vector<float> in(v.samples.begin(), v.samples.end());
        // 190 frames are 45600 outputs, or 0.95 s, which stays inside the one second of input.
        const std::vector<float> out = v.frames(190);
        const double snr = dsp_fixture::run_for_number(
            "/usr/bin/python3 '" RESAMPLER_CHECK "' '" + write_floats("rs_in.f32", in) + "' '" +
            write_floats("rs_out.f32", out) + "' " + std::to_string(c.rate) + " 48000");
        // run_for_number gives NaN when the script prints no number, and NaN is not greater than
        // any limit, so a script that failed to run fails the test too.
        EXPECT_GT(snr, c.min_snr) << c.rate << " Hz to " << c.top << " Hz, quality " << int(c.quality);
        RecordProperty("sweep_snr_" + std::to_string(c.rate) + "_q" + std::to_string(c.quality),
                       std::to_string(snr));
    }
}

TEST(Resampler, TableByStepAndTooLargeNeedsDoNothing) {
    // Step 1.0 at fraction 0 uses row 0 of table A: near the input, not equal to it.
    std::vector<int16_t> w(16, 0);
    // A single nonzero sample at index 1 picks out one coefficient: the output is 10000 times the
    // second tap of whichever row was used.
    w[1] = 10000;
    float out[1], f = 0;
    resample(w.data(), out, 1.0f, f, 1, 0);
    EXPECT_EQ(out[0], std::nearbyint(10000 * kResamplerA[0][1]));
    const std::pair<float, const float*> picks[] = {{32000.0f / 48000, &kResamplerA[0][1]},
                                                    {56000.0f / 48000, &kResamplerC[0][1]},
                                                    {64000.0f / 48000, &kResamplerB[0][1]}};
    // With the fraction set back to 0 the row stays the same and only the step chooses the table:
    // 0.67 takes A, 1.17 takes C and 1.33 takes B. The result shows which table was read.
    for (auto [step, coefficient] : picks) {
        f = 0;
        resample(w.data(), out, step, f, 1, 0);
        EXPECT_EQ(out[0], std::nearbyint(10000 * *coefficient)) << step;
    }
    SineVoice v(48000, 1000, 0);
    v.p.pitch = 67.2f; // 240 x 67.2 + 4 >= 16129
    const VoiceState before = v.state;
    v.frames(1);
    // A refused decode must leave the whole state as it was, byte for byte. Were the position or
    // the valid flag moved, the voice would skip sound it had not played.
    EXPECT_EQ(std::memcmp(&before, &v.state, sizeof before), 0);
}

TEST(DataSource, LoopsReleaseEndOfStreamAndBoundedReads) {
    // 100 samples looped twice more: three passes, then released.
    SineVoice v(48000, 1000, 2, 100);
    // The count is of repeats after the first pass, so 100 samples are played three times and
    // exactly fill the 300 samples asked for below.
    v.buffers[0].loop = 1;
    v.buffers[0].loop_count = 2;
    v.buffers[0].end_of_stream = 1;
    // With this flag the decoded samples come out without resampling, so the checks here can
    // compare exact values.
    v.p.flags = kDecodeSkipConversion;
    v.frames(1, 300);
    EXPECT_EQ(v.state.wave_buffer_valid[0], 0);
    EXPECT_EQ(v.state.wave_buffer_consumed, 1u);
    // Reaching the end of the stream sets the count back to 0 instead of leaving it at the 300
    // samples just played.
    EXPECT_EQ(v.state.played_sample_count, 0u); // end of stream
    // An end offset past the buffer's bytes reads zeros there, never past the buffer.
    SineVoice w(48000, 1000, 2, 10);
    w.buffers[0].end = 1000;
    w.p.flags = kDecodeSkipConversion;
    // The buffer has 20 bytes, so index 9 is its last real sample. The claimed end of 1000 still
    // lets the decoder fill the frame, with zeros from index 10 on.
    const std::vector<float> out = w.frames(1, 240);
    EXPECT_EQ(out[9], float(w.samples[9]));
    EXPECT_EQ(out[10], 0.0f);
    // PCM float: 1.5 and -1.5 clamp.
    float floats[2] = {1.5f, -1.5f};
    SineVoice x(48000, 1000, 2, 2);
    x.buffers[0].buffer = reinterpret_cast<uint64_t>(floats);
    x.buffers[0].buffer_size = sizeof floats;
    x.p.format = kFormatPcmFloat;
    x.p.flags = kDecodeSkipConversion;
    const std::vector<float> y = x.frames(1, 2);
    EXPECT_EQ(y, (std::vector<float>{32767, -32768}));
}

TEST(Adpcm, HandDecodedFramesHistoryOverflowAndCoefficientBounds) {
    // One frame: predictor 0 (c0 2048, c1 0: the previous sample), scale 0, nibbles 1, 2, -1 ...
    const int16_t coefficients[4] = {2048, 0, 0x7FFF, 0x7FFF};
    // A frame is 8 bytes: a header with the predictor in the high nibble and the scale in the low
    // one, then 14 signed nibbles, high one first. 0x12 gives 1 and 2, 0xF0 gives -1 and 0, so the
    // running sums are 1, 3, 2, 2.
    uint8_t data[16] = {0x00, 0x12, 0xF0};
    data[8] = 0x1C; // frame 2: predictor 1, scale 12
    for (int i = 9; i < 16; ++i)
        data[i] = 0x77;
    SineVoice v(48000, 0, 2, 1);
    v.buffers[0].buffer = reinterpret_cast<uint64_t>(data);
    v.buffers[0].buffer_size = sizeof data;
    // Two frames of 14 samples; the header bytes do not count as samples.
    v.buffers[0].end = 28;
    v.p.format = kFormatAdpcm;
    v.p.flags = kDecodeSkipConversion;
    v.p.coefficients = reinterpret_cast<uint64_t>(coefficients);
    v.p.coefficients_size = sizeof coefficients;
    const std::vector<float> out = v.frames(1, 28);
    // v = 2048 x h1 + (nibble << 11): sample = h1 + nibble.
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 3.0f);
    EXPECT_EQ(out[2], 2.0f);
    EXPECT_EQ(out[13], 2.0f);
    // Frame 2 drives 0x7FFF x h1 + 0x7FFF x h2 + (7 << 23) past 32 bits: computed wide, wrapped, clamped.
    const int64_t first = (int64_t(0x7FFF) * 2 + int64_t(0x7FFF) * 2 + (int64_t(7) << 23) + 1024) >> 11;
    // Both history samples are 2 after the first frame, so the sum is 65534 + 65534 + 58720256 +
    // 1024 = 58852348, and shifted right by 11 that gives 28736.
    EXPECT_EQ(out[14], float(first));
    EXPECT_EQ(out[15], 32767.0f);
    // This sum is 32767 x 32767 + 32767 x 28736 + 58720256 = 2073989057 before rounding. It is
    // still below 2^31, so the sample clamps without wrapping, unlike the next one.
    EXPECT_EQ(out[16], 32767.0f);
    // 0x7FFF x 32767 x 2 + (7 << 23) passes 2^31: wrapped to 32 bits it is negative.
    EXPECT_EQ(out[17], -32768.0f);
    EXPECT_EQ(v.state.adpcm_predictor_scale, 0x1C);

    // Predictor 15 with a 4-entry table reads 30 and 31 as 0 and says so.
    data[0] = 0xF0;
    // The copy still reads the same data and coefficients through the copied addresses, so it sees
    // the header changed above. The fresh state makes it start at that header, and the valid flag
    // has to be set again because the reset cleared it.
    SineVoice w = v;
    w.state = VoiceState{};
    w.state.wave_buffer_valid[0] = 1;
    testing::internal::CaptureStderr();
    w.frames(1, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[audren] Out of bound read for coefficient at index 30\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[audren] Out of bound read for coefficient at index 31\n"), std::string::npos) << err;
}

TEST(Estimators, KnownFigures) {
    ClearMixBufferCommand clear;
    // The braces give the estimator version, the samples per frame and the number of mix buffers,
    // the same three values the generator tests pass to AudioCommandBuffer.
    EXPECT_EQ(estimate_command(clear, {3, 240, 24}), 11017u);
    UpsampleCommand up;
    EXPECT_EQ(estimate_command(up, {2, 160, 2}), 292000u);
    // 240 samples is the frame length at 48 kHz, where the generator adds no upsampler, and the
    // estimate for it is 0.
    EXPECT_EQ(estimate_command(up, {2, 240, 2}), 0u);
    DataSourceCommand ds;
    ds.command_type = kCmdDataSourceV2Pcm16;
    ds.parameters.sample_rate = 48000;
    ds.parameters.pitch = 1.0f;
    // x = (1 x 0.000030518) x (240 / 240); (x - 1) x 710.14 + 7853.28
    const float x = (1.0f * 0.000030518f) * ((48000.0f / 200.0f) / 240.0f);
    // x is about 0.00003, so the figure is close to 7853.28 - 710.14 = 7143.16 and is cut to 7143.
    // The constants are written out in full because a shortened one could change the whole number.
    EXPECT_EQ(estimate_command(ds, {5, 240, 2}),
              static_cast<uint32_t>((x - 1.0f) * 710.1400146484375f + 7853.27978515625f));
    // Maps renderer revisions to estimator versions. Tests below write the version directly, such
    // as 4 beside a REV10 system, and have to stay in step with this mapping.
    EXPECT_EQ(estimator_version(4), 1);
    EXPECT_EQ(estimator_version(7), 2);
    EXPECT_EQ(estimator_version(9), 3);
    EXPECT_EQ(estimator_version(10), 4);
    EXPECT_EQ(estimator_version(11), 5);
    BiquadFilterCommand biquad;
    EXPECT_EQ(estimate_command(biquad, {1, 240, 2}), 16704u);
    // The DS2 float row: (x - 1) x 3490.61 + 12520.85 at quality 1.
    ds.command_type = kCmdDataSourceV2Float;
    ds.parameters.quality = 1;
    EXPECT_EQ(estimate_command(ds, {3, 240, 2}),
              static_cast<uint32_t>((x - 1.0f) * 3480.610107421875f + 12520.849609375f));
}

TEST(Estimators, EffectTables) {
    DelayCommand delay;
    delay.parameter.channel_count = 6;
    EXPECT_EQ(estimate_command(delay, {5, 240, 2}), 12004u);  // the table's own value
    EXPECT_EQ(estimate_command(delay, {1, 240, 2}), 291600u); // 6 x 240 x 202.5
    ReverbCommand reverb;
    reverb.parameter.channel_count = 2;
    EXPECT_EQ(estimate_command(reverb, {3, 240, 2}), 25262u);
    EXPECT_EQ(estimate_command(reverb, {2, 160, 2}), 103280u);
    LimiterCommand limiter(2);
    limiter.parameter.channel_count = 4;
    EXPECT_EQ(estimate_command(limiter, {3, 240, 2}), 945u); // the effect is off
    // Enabling the effect and its statistics both feed the estimate, so the two flags are set
    // before the second figure is asked for.
    limiter.effect_enabled = 1;
    limiter.parameter.statistics_enabled = 1;
    EXPECT_EQ(estimate_command(limiter, {5, 160, 2}), 35807u);
    CompressorCommand compressor;
    compressor.parameter.channel_count = 1;
    EXPECT_EQ(estimate_command(compressor, {5, 240, 2}), 27963u);
    // Version 4 has no cost for the compressor, so the answer is 0 where version 5 gives a figure.
    EXPECT_EQ(estimate_command(compressor, {4, 240, 2}), 0u);
    CaptureBufferCommand capture;
    EXPECT_EQ(estimate_command(capture, {4, 160, 2}), 435u);
    capture.enabled = 0;
    EXPECT_EQ(estimate_command(capture, {4, 160, 2}), 4261u);
    AuxiliaryBufferCommand aux;
    EXPECT_EQ(estimate_command(aux, {1, 240, 2}), 15956u);
    // An unsupported channel count ends the process with the estimator's line.
    const auto r = qorn_test::run_child_case("estimate-3-channels", [] {
        // This runs in a child process because the estimator ends the process it is in, which
        // would take the remaining tests with it.
        ReverbCommand three;
        three.parameter.channel_count = 3;
        estimate_command(three, {3, 240, 2});
    });
    EXPECT_NE(r.code, 0);
}

namespace {

// A renderer system set up in memory: n voices on mix 0 (2 buffers) or a sub-mix, one device sink.
struct System {
    AudioRenderSystem s{nullptr, nullptr};
    std::vector<int16_t> samples = std::vector<int16_t>(480, 100);
    explicit System(uint32_t rate = 48000, uint32_t revision_word = 0x3B564552, uint32_t buffers = 2) {
        RendererParameters p;
        p.sample_rate = rate;
        // Both choices are 5 ms of sound: 240 samples at 48 kHz or 160 at 32 kHz.
        p.sample_count = rate == 48000 ? 240 : 160;
        p.mix_buffer_count = buffers;
        p.submix_count = 1;
        p.voice_count = 4;
        p.sink_count = 1;
        p.revision = revision_word;
        std::vector<uint8_t> work(size_t(work_buffer_size(p)));
        // The size is computed from the same parameters that are passed in, so initialize() has
        // enough room. The buffer is moved into the system, which owns it from then on.
        EXPECT_EQ(s.initialize(p, std::move(work), 0, work_buffer_size(p), 0, 0), 0u);
        MixInfo& final_mix = s.mixes.mixes()[0];
        final_mix.in_use = 1;
        final_mix.mix_id = 0;
        final_mix.volume = 1.0f;
        final_mix.buffer_count = buffers;
        final_mix.sample_rate = rate;
        auto sink = std::make_unique<DeviceSink>(s.upsamplers.get());
        sink->in_use = 1;
        // Raw parameter bytes in the layout the sink reads: the 32-bit channel count at offset
        // 256, then a buffer index per channel from 260. Entries past the buffer count are 0.
        std::memcpy(sink->parameter + 256, &buffers, 4);
        for (uint8_t i = 0; i < 6; ++i)
            sink->parameter[260 + i] = i < buffers ? i : 0;
        s.sinks[0] = std::move(sink);
    }
    // Sets voice i up as started, one channel wide and sent to buffer 0 of the final mix. Lower
    // priorities are sorted first. The reference returned lets a test change fields before
    // generating.
    VoiceInfo& voice(uint32_t i, uint32_t priority) {
        VoiceInfo& v = s.voices[i];
        v.in_use = 1;
        // The voice's index sits in bits 16 and up, so voice 1 has node 0x10010000. Tests tell the
        // voices' commands apart by this number.
        v.node_id = 0x10000000u | (i << 16);
        v.priority = priority;
        v.channel_count = 1;
        v.channel_resource_ids[0] = int32_t(i);
        v.sample_format = kFormatPcm16;
        v.sample_rate = 48000;
        v.pitch = 1.0f;
        v.volume = 1.0f;
        v.mix_id = 0;
        v.play_state = kPlayStarted;
        v.wave_buffer_count = 1;
        // The voice reads this System's own sample vector, which has to stay in place while the
        // commands can run. 480 samples of two bytes make the 960 below, and the loop flag keeps
        // the voice from running dry.
        v.wave_buffers[0].samples.forced_dsp_address = reinterpret_cast<uint64_t>(samples.data());
        v.wave_buffers[0].samples.size = 960;
        v.wave_buffers[0].end = 480;
        v.wave_buffers[0].loop = 1;
        v.wave_buffers[0].sent = 0;
        s.channel_resources[i].mix_volumes[0] = 1.0f;
        return v;
    }
    // (type, node) of each command.
    std::vector<std::pair<int, uint32_t>> generate(uint32_t device_channels = 2) {
        // Commands are built but not processed. Generating does change the System, so a second
        // call sees what the first one left, such as an upsampler slot already taken.
        Frame f(s.params.sample_count, int32_t(s.params.mix_buffer_count + 6), s.params.sample_rate);
        AudioCommandBuffer b(
            f.list, {estimator_version(s.revision), s.params.sample_count, s.params.mix_buffer_count});
        CommandGenerator(s, b, device_channels).generate();
        std::vector<std::pair<int, uint32_t>> out;
        for (auto& c : f.list.commands)
            out.emplace_back(c->type(), uint32_t(c->node_id()));
        return out;
    }
};

int count_type(const std::vector<std::pair<int, uint32_t>>& cmds, int type) {
    return int(std::count_if(cmds.begin(), cmds.end(), [&](auto& c) { return c.first == type; }));
}

} // namespace

TEST(CommandGenerator, FrameScenarios) {
    {
        System sys;
        sys.voice(0, 7);
        sys.voice(1, 3);
        const auto cmds = sys.generate();
        // Clear, then voice 1 (priority 3) before voice 0, then the final mix and the sink.
        const std::vector<std::pair<int, uint32_t>> want = {
            {kCmdClearMixBuffer, 0xF0000000u},    {kCmdDepopPrepare, 0x10010000u},
            {kCmdDataSourceV2Pcm16, 0x10010000u}, {kCmdVolumeRamp, 0x10010000u},
            {kCmdMixRamp, 0x10010000u},           {kCmdDepopPrepare, 0x10000000u},
            {kCmdDataSourceV2Pcm16, 0x10000000u}, {kCmdVolumeRamp, 0x10000000u},
            {kCmdMixRamp, 0x10000000u},           {kCmdDepopForMixBuffers, 0u},
            {kCmdDeviceSink, 0xF0000000u}};
        EXPECT_EQ(cmds, want); // the final mix at 1.0 has no volume command; 48 kHz, no upsampler
    }
    {
        System sys(48000, 0x37564552); // REV7: version-1 data sources
        sys.voice(0, 1);
        sys.s.mixes.mixes()[0].volume = 0.5f;
        const auto cmds = sys.generate();
        EXPECT_EQ(count_type(cmds, kCmdPcmInt16DataSourceV1), 1);
        // A mix volume other than 1.0 costs one volume command for each of the two mix buffers.
        EXPECT_EQ(count_type(cmds, kCmdVolume), 2);
    }
    {
        System sys(48000, 0x3B564552, 8); // 8 buffers: grouped sends; 2-channel device: downmix of 6
        sys.voice(0, 1);
        const auto cmds = sys.generate();
        EXPECT_EQ(count_type(cmds, kCmdMixRampGrouped), 1);
        EXPECT_EQ(count_type(cmds, kCmdMixRamp), 0);
    }
    {
        System sys(32000);
        sys.voice(0, 1);
        const auto cmds = sys.generate();
        EXPECT_EQ(count_type(cmds, kCmdUpsample), 1);
        // At 32 kHz the sink needs an upsampler and takes a slot for it. The next frame must keep
        // that slot, since its filter history belongs to this stream.
        const int32_t slot = static_cast<DeviceSink&>(*sys.s.sinks[0]).upsampler;
        sys.generate();
        EXPECT_EQ(static_cast<DeviceSink&>(*sys.s.sinks[0]).upsampler, slot); // kept
    }
}

namespace {

// Effects on the final mix of a System, in slot order.
struct EffectSetUp {
    // The mix points into order, so this object has to live until the commands are generated.
    System& sys;
    std::vector<int32_t> order;
    explicit EffectSetUp(System& s) : sys(s) {}
    BaseEffect& add(uint8_t type, uint16_t channels, uint8_t enabled = 1) {
        sys.s.effects.push_back(make_effect(type, 2));
        // The effect list holds pointers, so this reference stays good when later add() calls make
        // the list grow. Tests keep several of them at once.
        BaseEffect& e = *sys.s.effects.back();
        e.enabled = enabled;
        e.mix_id = 0;
        uint8_t* p = e.parameter.data();
        // The first six bytes are the input buffers and the next six the outputs. They start out
        // equal, so each effect works in place unless a test changes one.
        for (uint8_t c = 0; c < 6; ++c) {
            p[c] = c;
            p[6 + c] = c;
        }
        // The channel count has no common place: it is 32 bits at offset 48 for auxiliary and
        // capture, one byte at 36 for the biquad and 16 bits at 14 for the others.
        if (type == kEffectAuxiliary || type == kEffectCapture)
            store<uint32_t>(p + 48, channels);
        else if (type == kEffectBiquad)
            p[36] = uint8_t(channels);
        else
            store<uint16_t>(p + 14, channels);
        order.push_back(int32_t(sys.s.effects.size() - 1));
        MixInfo& mix = sys.s.mixes.mixes()[0];
        // Set again on each add, because growing the vector may move its storage.
        mix.effect_order = order.data();
        mix.effect_count = uint32_t(order.size());
        return e;
    }
};

// Grants every entry and detail, and notes what was asked for.
class GrantingManager final : public PerformanceManager {
  public:
    uint32_t copy_histories(uint8_t*, uint64_t) override { return 0; }
    void set_target_node_id(uint32_t id) override { target = id; }
    bool is_target_node_id(uint32_t id) const override { return id == target; }
    bool next_detail(PerformanceEntryAddresses&, uint8_t detail, uint8_t entry, uint32_t node) override {
        details.push_back({detail, entry, node});
        return true;
    }
    bool next_entry(PerformanceEntryAddresses&, uint8_t, uint32_t) override { return true; }
    void tap_frame(uint8_t, uint32_t, uint64_t) override {}
    // Starts at a value that none of these voices or mixes has as its node, so nothing is on
    // target until a test sets it.
    uint32_t target = 0xFFFFFFFFu;
    std::vector<std::array<uint32_t, 3>> details;
};

} // namespace

TEST(CommandGenerator, EffectTable) {
    {
        System sys(48000, 0x3A564552, 6); // REV10: six-channel delay lists in the old order
        EffectSetUp fx(sys);
        fx.add(kEffectDelay, 3);
        BaseEffect& six = fx.add(kEffectDelay, 6);
        BaseEffect& pending = fx.add(kEffectReverb, 2);
        pending.mapping_pending = 1;
        fx.add(kEffectLimiter, 2);
        BaseEffect& off = fx.add(kEffectBiquad, 2, 0);
        off.parameter[6] = 4; // channel 0 copies into 4, channel 1 is in place
        Frame f(240, 12);
        AudioCommandBuffer b(f.list, {4, 240, 6});
        CommandGenerator(sys.s, b, 6).generate();
        std::vector<const ICommand*> effects;
        for (auto& c : f.list.commands)
            if (c->type() == kCmdDelay || c->type() == kCmdReverb || c->type() == kCmdLimiterV1 ||
                c->type() == kCmdLimiterV2 || c->type() == kCmdCopyMixBuffer)
                effects.push_back(c.get());
        ASSERT_EQ(effects.size(), 3u); // no command for 3 channels or for a pending mapping
        const auto& delay = static_cast<const DelayCommand&>(*effects[0]);
        EXPECT_EQ(delay.node_id(), 0);
        // The older order puts channels 4 and 5 before 2 and 3, although the parameter listed the
        // buffers as 0 to 5.
        EXPECT_EQ(std::vector<uint16_t>(delay.inputs, delay.inputs + 6),
                  (std::vector<uint16_t>{0, 1, 4, 5, 2, 3}));
        // The state address shows that this command comes from the six-channel delay and not from
        // the three-channel one added before it.
        EXPECT_EQ(delay.state, &six.dsp_state);
        EXPECT_EQ(effects[1]->type(), kCmdLimiterV2);
        // The disabled filter still has to pass its sound on. Channel 0 goes from buffer 0 to 4
        // and needs a copy; channel 1 has the same input and output and needs no command.
        EXPECT_EQ(effects[2]->type(), kCmdCopyMixBuffer);
        EXPECT_EQ(six.usage, kUsageEnabled);
        EXPECT_EQ(six.parameter[52], 2);
        EXPECT_EQ(pending.usage, kUsageInvalid); // untouched while its mapping waits
        EXPECT_EQ(off.usage, kUsageDisabled);
    }
    {
        System sys(48000, 0x38564552); // REV8: limiter version 1; auxiliary sends per channel
        EffectSetUp fx(sys);
        fx.add(kEffectLimiter, 1);
        BaseEffect& aux = fx.add(kEffectAuxiliary, 2);
        // Room for 1000 samples of 32 bits after the first 128 bytes, which is the limit expected
        // at the end against the 4800 claimed below.
        std::vector<uint8_t> ring(128 + 4 * 1000);
        for (auto& wb : aux.work_buffers) {
            wb.forced_dsp_address = reinterpret_cast<uint64_t>(ring.data());
            wb.size = ring.size();
        }
        const uint64_t base = reinterpret_cast<uint64_t>(ring.data());
        aux.buffer_addresses = {base + 64, base + 128, base + 64, base + 128};
        store<uint32_t>(aux.parameter.data() + 56, 4800); // more than was mapped
        Frame f(240, 8);
        AudioCommandBuffer b(f.list, {3, 240, 2});
        CommandGenerator(sys.s, b, 2).generate();
        std::vector<const AuxiliaryBufferCommand*> sends;
        int limiters = 0;
        for (auto& c : f.list.commands) {
            if (c->type() == kCmdLimiterV1) ++limiters;
            if (c->type() == kCmdAuxiliaryBuffer)
                sends.push_back(static_cast<const AuxiliaryBufferCommand*>(c.get()));
        }
        EXPECT_EQ(limiters, 1);
        ASSERT_EQ(sends.size(), 2u);
        EXPECT_EQ(sends[0]->update_count, 0u);
        // Only the last channel's command carries an update, 2 x 240 samples for both channels.
        // The ring position so moves once, after both are written; the second channel's samples
        // start 240 in.
        EXPECT_EQ(sends[1]->update_count, 480u);
        EXPECT_EQ(sends[1]->write_offset, 240u);
        EXPECT_EQ(sends[0]->count_max, 1000u); // held to the mapped ring
    }
}

TEST(CommandGenerator, DetailBrackets) {
    System sys;
    sys.voice(0, 1);
    EffectSetUp fx(sys);
    fx.add(kEffectDelay, 2);
    auto manager = std::make_unique<GrantingManager>();
    // Taken before ownership moves into the system. The object itself stays where it is, so the
    // reference holds as long as the system keeps the manager.
    GrantingManager& m = *manager;
    sys.s.performance = std::move(manager);
    sys.generate();
    // Off the target node only the effect's detail is asked for (delay: 6 of the final mix).
    EXPECT_EQ(m.details, (std::vector<std::array<uint32_t, 3>>{{6, 3, 0}}));
    m.details.clear();
    m.target = 0x10000000u; // the voice
    sys.s.voices[0].play_state = kPlayStarted;
    const auto cmds = sys.generate();
    // Each entry is detail, entry type and node. With the voice as the target its four details
    // appear as well, all ahead of the one for the effect on the final mix.
    const std::vector<std::array<uint32_t, 3>> want = {
        {1, 1, 0x10000000u}, {4, 1, 0x10000000u}, {3, 1, 0x10000000u}, {5, 1, 0x10000000u}, {6, 3, 0}};
    EXPECT_EQ(m.details, want);
    // Every bracket is a start and an end around its commands.
    EXPECT_EQ(count_type(cmds, kCmdPerformance) % 2, 0);
}

TEST(CommandGenerator, SplitterFiltersStartFromZeroOnlyOnFirstUse) {
    System sys(48000, 0x3C564552); // REV12: destinations carry filters
    sys.s.splitters.set_up(12, 1, 1);
    SplitterInfo& info = sys.s.splitters.infos()[0];
    info.first = 0;
    info.destination_count = 1;
    SplitterDestination& d = sys.s.splitters.destinations()[0];
    d.in_use = 1;
    d.mix_id = 0;
    d.volumes[0] = d.previous_volumes[0] = 1.0f;
    d.filters[0] = {1, 0.5f, 0, 0, 0, 0};
    VoiceInfo& v = sys.voice(0, 1);
    // The voice is taken off the mixes and sent to splitter 0, whose single destination leads to
    // mix 0. That way its sound passes the destination's filters.
    v.mix_id = kNoMix;
    v.splitter_id = 0;
    // Each call generates one frame on the same System, so what the splitter remembers about its
    // filters carries over to the next call.
    auto filter_mixes = [&] {
        Frame f(240, 8);
        AudioCommandBuffer b(f.list, {5, 240, 2});
        CommandGenerator(sys.s, b, 2).generate();
        std::vector<std::array<int, 3>> out; // taps, needs init 0, needs init 1
        for (auto& c : f.list.commands)
            if (auto* m = dynamic_cast<BiquadFilterAndMixCommand*>(c.get()))
                out.push_back({int(m->taps), m->needs_init[0], m->needs_init[1]});
        return out;
    };
    EXPECT_EQ(filter_mixes(), (std::vector<std::array<int, 3>>{{1, 1, 1}}));
    // Filter 0 was in use in the frame before and keeps its history. Filter 1 has not been used
    // yet, so it stays marked for a start from zero.
    EXPECT_EQ(filter_mixes(), (std::vector<std::array<int, 3>>{{1, 0, 1}})); // filter 0 runs on
    d.filters[1] = {1, 1.0f, 0, 0, 0, 0};
    EXPECT_EQ(filter_mixes(),
              (std::vector<std::array<int, 3>>{{2, 0, 1}})); // only the new filter starts afresh
    // Both filters have now been used, so neither is cleared; clearing one in mid-sound would be
    // heard as a click.
    EXPECT_EQ(filter_mixes(), (std::vector<std::array<int, 3>>{{2, 0, 0}}));
}

TEST(CommandGenerator, ThePlayedCountGrowsThroughTheList) {
    System sys;
    sys.voice(0, 1).reset = 1; // previous volumes start at the current ones: no ramps
    Frame f(240, 8);
    // Points the list at the renderer's own mix storage in place of the fixture's, so the commands
    // work on the buffers the system was set up with.
    f.list.storage = sys.s.mix_buffer_storage;
    AudioCommandBuffer b(f.list, {5, 240, 2});
    CommandGenerator(sys.s, b, 2).generate();
    for (auto& c : f.list.commands)
        if (c->type() != kCmdDeviceSink) c->process(f.list);
    // At pitch 1.0 and equal rates one frame uses up 240 input samples. The count is kept in the
    // DSP's voice state, not in the voice itself.
    EXPECT_EQ(sys.s.dsp_voice_states[0].played_sample_count, 240u);
    // 100 x 1.0 through table A and a full ramp: near 100 once the history is filled.
    EXPECT_NEAR(f.list.GetBufferPointer(0)[100], 100.0f, 1.0f);
}

namespace {

// Runs `make` over 10 000 noise samples in frames of 240 (or in one frame) and returns the output.
template <typename Make>
std::vector<float> filter_noise(const std::vector<float>& x, uint32_t frame, Make make) {
    std::vector<float> out;
    // The states outlive the single frames, and make is told which frame is the first so that only
    // that one clears them. Each block gets new buffers, so the states are the only link between
    // blocks.
    BiquadState states[2];
    for (size_t at = 0; at < x.size(); at += frame) {
        // The last block may be shorter: 10000 samples are 41 frames of 240 and one of 160.
        const uint32_t n = uint32_t(std::min<size_t>(frame, x.size() - at));
        Frame f(n, 2);
        std::copy_n(x.data() + at, n, f.buffer(0));
        make(at == 0, states)->process(f.list);
        out.insert(out.end(), f.buffer(1), f.buffer(1) + n);
    }
    return out;
}

double lfilter_error(const std::vector<float>& x, const std::vector<float>& y,
                     const std::vector<BiquadFilter>& stages) {
    std::string cmd = "/usr/bin/python3 '" BIQUAD_CHECK "' '" + write_floats("bq_in.f32", x) + "' '" +
                      write_floats("bq_out.f32", y) + "'";
    char num[64];
    for (const BiquadFilter& b : stages)
        for (float c : {b.b0, b.b1, b.b2, b.a1, b.a2}) {
            // Nine significant digits are enough for a float to survive the way through text
            // unchanged, so the script filters with the same coefficients.
            std::snprintf(num, sizeof num, " %.9g", double(c));
            cmd += num;
        }
    const double e = dsp_fixture::run_for_number(cmd);
    // A script that gave no number counts as an error of 1.0, far above the 1e-3 allowed.
    return std::isnan(e) ? 1.0 : e;
}

} // namespace

TEST(Biquad, BothFormsMatchLfilterAndFrameSplitRunsEqualOneShot) {
    // A low-pass and a peaking section (feedback signs as the renderer adds them).
    const BiquadFilter low{1, 0.0200833656f, 0.0401667312f, 0.0200833656f, 1.56101808f, -0.641351538f};
    const BiquadFilter peak{1, 1.0503f, -1.8313f, 0.8197f, 1.8313f, -0.8700f};
    std::vector<float> x(10000);
    uint32_t seed = 12345;
    for (float& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(int32_t(seed >> 16) - 32768);
    }
    auto transposed = [&](bool first, BiquadState* st) {
        auto c = std::make_unique<BiquadFilterCommand>();
        c->state = &st[0];
        c->input = 0;
        c->output = 1;
        c->needs_init = first;
        c->parameter = low;
        return c;
    };
    auto direct = [&](bool first, BiquadState* st) {
        auto c = std::make_unique<MultiTapBiquadFilterCommand>();
        c->parameters[0] = low;
        c->parameters[1] = peak;
        c->states = st;
        c->input = 0;
        c->output = 1;
        // The sense is opposite to needs_init above: 0 starts both stages from zero, and 3, one
        // bit for each of the two stages, keeps both histories.
        c->initialised = first ? 0 : 3;
        return c;
    };
    const std::vector<float> one = filter_noise(x, 240, transposed);
    // Exact equality is meant here: splitting into frames may not change a single sample, which
    // holds only if the state carries over without rounding.
    EXPECT_EQ(one, filter_noise(x, 10000, transposed));
    EXPECT_LT(lfilter_error(x, one, {low}), 1e-3);
    const std::vector<float> two = filter_noise(x, 240, direct);
    EXPECT_EQ(two, filter_noise(x, 10000, direct));
    EXPECT_LT(lfilter_error(x, two, {low, peak}), 1e-3);

    // b0 = 0.5 leaves 1.5 unrounded.
    Frame f(1, 2);
    f.buffer(0)[0] = 3;
    BiquadState st;
    BiquadFilterCommand half;
    half.state = &st;
    half.output = 1;
    half.needs_init = 1;
    half.parameter = {1, 0.5f, 0, 0, 0, 0};
    half.process(f.list);
    // The filter on its own does not round, whereas a mix command would have made this 2.
    EXPECT_EQ(f.buffer(1)[0], 1.5f);
}

TEST(Biquad, FilterAndMixOutputsStartFromTheFirstOutputsState) {
    const BiquadFilter low{1, 0.2f, 0.3f, 0.1f, 0.5f, -0.2f};
    Frame f(16, 3);
    for (int i = 0; i < 16; ++i)
        f.buffer(0)[i] = float(100 * (i % 5));
    BiquadState states[4];
    states[0].s[0] = 50; // a running state
    for (int out = 1; out <= 2; ++out) {
        BiquadFilterAndMixCommand c;
        c.input = 0;
        c.output = uint16_t(out);
        c.parameters[0] = low;
        c.states[0] = &states[0];
        // The state from before the first output is kept here, so that the second output can start
        // from it again. Otherwise it would go on from the state 16 samples later and the two
        // outputs would differ.
        c.saved[0] = &states[1];
        c.volume = 1.0f;
        c.first_output = out == 1;
        c.process(f.list);
    }
    EXPECT_EQ(std::vector<float>(f.buffer(1), f.buffer(1) + 16),
              std::vector<float>(f.buffer(2), f.buffer(2) + 16));
    // Ramp 0 -> 1 over 2 samples scales by 0 then 0.5 before rounding.
    Frame g(2, 2);
    g.buffer(0)[0] = g.buffer(0)[1] = 11;
    BiquadState a, b;
    VoiceState vs;
    BiquadFilterAndMixCommand r;
    r.output = 1;
    r.parameters[0] = {1, 1, 0, 0, 0, 0};
    r.states[0] = &a;
    r.saved[0] = &b;
    r.voice_state = &vs;
    r.last_sample_slot = 2;
    r.volume = 1.0f;
    r.ramp = 1;
    r.needs_init[0] = 1;
    r.process(g.list);
    EXPECT_EQ(g.buffer(1)[0], 0.0f);
    EXPECT_EQ(g.buffer(1)[1], 6.0f); // 5.5 rounds to even
    // The remembered sample is the rounded 6 that went into the mix, not the 5.5 before rounding,
    // so a later fade starts at the level last sent.
    EXPECT_EQ(vs.last_samples[2], 6.0f);
}

TEST(CommandGenerator, VoiceBiquadsByRevision) {
    for (uint32_t word : {0x39564552u, 0x3A564552u}) { // REV9, REV10
        System sys(48000, word);
        VoiceInfo& v = sys.voice(0, 1);
        // Both filters are enabled but pass the sound unchanged, as only b0 is nonzero. From REV10
        // on two enabled filters share one multi-tap command; before that each has its own.
        v.filters[0] = v.filters[1] = {1, 1, 0, 0, 0, 0};
        const auto cmds = sys.generate();
        const bool rev10 = sys.s.revision >= 10;
        EXPECT_EQ(count_type(cmds, kCmdMultiTapBiquadFilter), rev10 ? 1 : 0) << sys.s.revision;
        EXPECT_EQ(count_type(cmds, kCmdBiquadFilter), rev10 ? 0 : 2) << sys.s.revision;
    }
}

TEST(CommandGenerator, VoiceDroppingUsesTheRealEstimates) {
    System sys;
    for (uint32_t i = 0; i < 4; ++i)
        sys.voice(i, i == 3 ? 0 : 10 + i); // voice 3 has priority 0
    Frame f(240, 8);
    AudioCommandBuffer b(f.list, {5, 240, 2});
    // The value returned is the estimate reached once the voices are done, while b.total also
    // covers the mix and the sink. The difference between them is therefore the cost that dropping
    // voices cannot reduce.
    const uint32_t after_voices = CommandGenerator(sys.s, b, 2).generate();
    ASSERT_GT(after_voices, 0u);
    // Room for the non-voice commands and about one voice: voice 3 (priority 0, sorted first)
    // ends the dropping at once; with it at priority 20 the first voices go.
    EXPECT_EQ(
        drop_voices(f.list, sys.s, after_voices, b.total, int32_t(b.total - after_voices + after_voices / 4)),
        0u);
    System again;
    for (uint32_t i = 0; i < 4; ++i)
        again.voice(i, 10 + i);
    Frame g(240, 8);
    AudioCommandBuffer c(g.list, {5, 240, 2});
    const uint32_t voices = CommandGenerator(again.s, c, 2).generate();
    uint32_t one = 0; // one voice's cost
    for (auto& cmd : g.list.commands)
        if (uint32_t(cmd->node_id()) == 0x10000000u) one += uint32_t(cmd->estimated_time());
    // The allowance covers what is left after three voices (the clear command counts with them).
    testing::internal::CaptureStderr();
    const uint32_t dropped =
        drop_voices(g.list, again.s, voices, c.total, int32_t(c.total - voices + (voices - 3 * one)));
    // Fetching the text ends the capture; it is not checked, only kept out of the test's output.
    testing::internal::GetCapturedStderr();
    // The limit above comes to c.total - 3 x one, so two drops are still one voice short and the
    // third just meets it. Voices go in order of priority, 10 first, so voice 3 with 13 is kept.
    EXPECT_EQ(dropped, 3u);
    EXPECT_EQ(again.s.voices[0].dropped, 1);
    EXPECT_EQ(again.s.voices[3].dropped, 0);
    // A dropped voice's commands are disabled and its depop step enabled (the first voice's
    // depop step lies before the walk's start, the first data source, and stays as it was).
    for (auto& cmd : g.list.commands) {
        const uint32_t node = uint32_t(cmd->node_id());
        // Node 0x10010000 is a dropped voice, silent but with its depop on so that it fades out.
        // Node 0x10030000 is the voice kept and has the reverse. Commands of the remaining nodes
        // are taken as they are.
        const int want = node == 0x10000000u   ? (cmd->type() == kCmdDepopPrepare ? cmd->enabled : 0)
                         : node == 0x10010000u ? (cmd->type() == kCmdDepopPrepare ? 1 : 0)
                         : node == 0x10030000u ? (cmd->type() == kCmdDepopPrepare ? 0 : 1)
                                               : cmd->enabled;
        EXPECT_EQ(cmd->enabled, want) << std::hex << node << " type " << std::dec << int(cmd->type());
    }
}
