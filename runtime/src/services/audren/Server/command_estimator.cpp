/*
 * Estimates what each audio command will cost to process, in ticks, from measured constants.
 * estimate_command is the entry: data source commands go to their own formula, version 1 is
 * handled wholly by version1, and later versions try the effect tables before the remaining
 * commands. The context supplies the estimator version, the samples per frame and the mix buffer
 * count; the version is expected to be one that estimator_version yields. Most costs come in two
 * variants, one for 160 samples and one for any other frame size. Commands a version has no cost
 * for yield 0, while unsupported channel counts, qualities and data source types are fatal.
 */
#include "services/audren/Server/command_estimator.h"

#include "services/audren/Dsp/Command/biquad_commands.h"
#include "services/audren/Dsp/Command/buffer_commands.h"
#include "services/audren/Dsp/Command/data_source_command.h"
#include "services/audren/Dsp/Command/delay_command.h"
#include "services/audren/Dsp/Command/dynamics_commands.h"
#include "services/audren/Dsp/Command/mix_commands.h"
#include "services/audren/Dsp/Command/reverb3d_command.h"
#include "services/audren/Dsp/Command/reverb_command.h"
#include "services/audren/Dsp/Command/sink_commands.h"
#include "services/audren/Utils/audren_fatal.h"

#include <cmath>
#include <optional>

namespace zelk::audren {
namespace {

// Converting a float outside the range of uint32_t is undefined in C++, so values are clamped
// first. The negated comparison also sends NaN to 0. Fractions are cut off: 2146.56 becomes 2146.
uint32_t to_ticks(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967296.0f) return 4294967295u;
    return static_cast<uint32_t>(v);
}

// A (160 / other) pair.
struct Pair {
    float at160, other;
    // Any frame size but 160 takes the second value; nothing is interpolated.
    float pick(uint32_t s) const { return s == 160 ? at160 : other; }
};

// The fixed-cost commands of versions 2 and 3 (4 and 5 take version 3's).
struct FixedCosts {
    // kFixed is filled by position, so the order of these members must match its rows.
    Pair upsample, downmix, volume_ramp, volume, performance, copy, mix_ramp, mix, depop_for_mix,
        depop_prepare;
};
// Index 0 is version 2 and index 1 serves versions 3 to 5. A 0 means no cost is charged, as for an
// upsample at a frame size other than 160.
constexpr FixedCosts kFixed[2] = {
    {{292000, 0},
     {10009, 14577},
     {1403, 1884},
     {1280, 1737},
     {489, 491},
     {836, 1000},
     {1859, 2286},
     {1342, 1833},
     {762, 726},
     {306, 293}},
    {{312990, 0},
     {9949, 14679},
     {1425, 1700},
     {1311, 1713},
     {498, 489},
     {842, 986},
     {1968, 2459},
     {1402, 1853},
     {739, 910},
     {0, 0}},
};

// Table DS2: (A, B) by format row and s.
struct Ds2 {
    // The a values are the cost at a rate factor of 1, the b values the extra cost per unit of
    // rate factor above it.
    float a160, b160, a, b;
};
// Rows 0 to 2 are 16-bit PCM at quality 0 to 2, rows 3 and 4 float PCM at quality 0 and at 1 or 2,
// and rows 5 to 7 ADPCM at quality 0 to 2. data_source computes the row, so the order matters.
constexpr Ds2 kDs2[8] = {
    {6329.44f, 427.52f, 7853.28f, 710.14f},    {8049.42f, 371.88f, 10138.84f, 610.49f},
    {5062.66f, 423.43f, 5810.96f, 676.72f},    {7845.25f, 2310.40f, 10090.90f, 3490.90f},
    {9446.36f, 2308.91f, 12520.85f, 3480.61f}, {7913.81f, 1827.66f, 9736.70f, 2756.37f},
    {9607.81f, 1829.29f, 12154.38f, 2731.31f}, {6517.48f, 1824.61f, 7929.44f, 2732.15f},
};

// The constant is about 1/32768, and dividing the sample rate by 200 gives the source samples in 5
// ms. A pitch of 32768 at 32000 Hz with 160 output samples gives about 1 * 160 / 160 = 1; a 48000
// Hz source gives about 1.5.
float rate_factor(const DataSourceCommand& c, uint32_t s) {
    return (c.parameters.pitch * 0.000030518f) *
           ((static_cast<float>(c.parameters.sample_rate) / 200.0f) / static_cast<float>(s));
}

uint32_t grouped_count(const MixRampGroupedCommand& g) {
    uint32_t n = 0;
    // A channel counts if either its old or its new volume is non-zero, so one that is fading out
    // to silence is still charged. The limit of 24 keeps the index inside the volume arrays.
    for (uint32_t k = 0; k < g.count && k < 24; ++k)
        n += g.previous_volumes[k] != 0.0f || g.volumes[k] != 0.0f;
    return n;
}

uint32_t data_source(const DataSourceCommand& c, const EstimatorContext& e) {
    const uint32_t s = e.samples;
    const float x = rate_factor(c, s);
    const bool at160 = s == 160;
    const uint8_t t = c.command_type;
    // Version 1 scales with the pitch alone and ignores both sample rate and frame size.
    if (e.version == 1) {
        if (t == kCmdAdpcmDataSourceV1) return to_ticks(c.parameters.pitch * 0.46f * 1.2f);
        if (t == kCmdPcmInt16DataSourceV1) return to_ticks(c.parameters.pitch * 0.25f * 1.2f);
        return 0;
    }
    const bool v2 = e.version == 2;
    switch (t) {
    case kCmdPcmInt16DataSourceV1:
        // These formulas multiply by x itself, whereas the table formula at the end uses x - 1, so
        // the constant terms of the two are not interchangeable.
        return v2 ? to_ticks(x * (at160 ? 749.27f : 1195.5f) + (at160 ? 6138.9f : 7797.0f))
                  : to_ticks(x * (at160 ? 427.52f : 710.143f) + (at160 ? 6329.4419f : 7853.2861f));
    case kCmdPcmFloatDataSourceV1:
        return v2 ? to_ticks(x * (at160 ? 2310.4f : 3490.9f) + (at160 ? 7845.3f : 10091.0f))
                  : to_ticks(x * (at160 ? 2310.4f : 3490.9f) + (at160 ? 7845.25f : 10090.9f));
    case kCmdAdpcmDataSourceV1:
        return to_ticks(x * (at160 ? 2125.6f : 3564.1f) +
                        (v2 ? (at160 ? 9039.5f : 6225.5f) : (at160 ? 7913.808f : 9736.702f)));
    default:
        break;
    }
    // Version 2 has no costs for the newer data source commands; returning here also keeps them
    // away from the fatal checks below.
    if (v2) return 0;
    const uint8_t q = c.parameters.quality;
    const char* source = "runtime\\src\\services\\audren\\Server\\ICommandProcessingTimeEstimator";
    int row = 0;
    if (t == kCmdDataSourceV2Pcm16) {
        if (q > 2)
            audren_fatal("DataSourceVersion2: NotImplementedException (sample rate conversion quality)",
                         source, 341);
        row = q;
    } else if (t == kCmdDataSourceV2Float) {
        if (q > 2)
            audren_fatal("DataSourceVersion2: NotImplementedException (sample rate conversion quality)",
                         source, 363);
        // Float PCM has only two rows, so qualities 1 and 2 share row 4.
        row = q == 0 ? 3 : 4;
    } else if (t == kCmdDataSourceV2Adpcm) {
        if (q > 2)
            audren_fatal("DataSourceVersion2: NotImplementedException (sample rate conversion quality)",
                         source, 385);
        row = 5 + q;
    } else {
        audren_fatal("DataSourceVersion2: NotImplementedException (sample format)", source, 387);
    }
    const Ds2& d = kDs2[row];
    // Quality 1 16-bit PCM at x = 2 and 160 samples costs 1 * 371.88 + 8049.42 = 8421.3, cut to
    // 8421. A factor below 1 lowers the cost under the base value.
    return to_ticks((x - 1.0f) * (at160 ? d.b160 : d.b) + (at160 ? d.a160 : d.a));
}

// Effect costs by channel count 1, 2, 4, 6: enabled at s = 160, enabled otherwise, disabled at
// s = 160, disabled otherwise.
struct ChannelTable {
    uint32_t v[4][4];
};
// effect_estimate picks the table by command and version: kR is for kCmdReverb, kRR for
// kCmdReverb3d and kD for kCmdDelay. The suffix 3 tables also serve version 4.
constexpr ChannelTable kR2 = {{{97192, 103280, 109580, 115070},
                               {136460, 145750, 154800, 161970},
                               {492, 554, 595, 656},
                               {495, 527, 598, 666}}};
constexpr ChannelTable kRR2 = {{{138840, 135430, 199180, 247350},
                                {199950, 195200, 290580, 363490},
                                {718, 751, 797, 867},
                                {534, 570, 660, 694}}};
constexpr ChannelTable kD2 = {{{41636, 97861, 192520, 301760},
                               {8770, 25741, 47551, 81629},
                               {578, 663, 703, 760},
                               {521, 585, 629, 713}}};
// 25262 (not about 125000) is the table's own value.
constexpr ChannelTable kR3 = {{{81475, 84975, 91625, 95332},
                               {120174, 25262, 135751, 141129},
                               {536, 588, 643, 706},
                               {617, 659, 711, 778}}};
constexpr ChannelTable kRR3 = {{{116754, 125912, 146336, 165812},
                                {170292, 183875, 214696, 243846},
                                {734, 766, 797, 867},
                                {508, 582, 626, 682}}};
constexpr ChannelTable kD3 = {{{8929, 25500, 47759, 82203},
                               {11941, 37197, 69749, 120042},
                               {1295, 1213, 942, 1001},
                               {997, 977, 792, 875}}};
// The limiter has a single table for versions 3 to 5, plus kL2S below for when statistics are on.
constexpr ChannelTable kL = {{{21392, 26829, 32405, 52219},
                              {30556, 39011, 48270, 76712},
                              {897, 931, 975, 1016},
                              {874, 921, 945, 992}}};
constexpr ChannelTable kR5 = {{{81475, 84975, 91625, 95332},
                               {120170, 125260, 135750, 141130},
                               {536, 588, 643, 706},
                               {617, 659, 711, 778}}};
constexpr ChannelTable kRR5 = {{{116750, 125910, 146340, 165810},
                                {170290, 183880, 214700, 243850},
                                {735, 766, 834, 875},
                                {508, 582, 626, 682}}};
// 12004 (not about 120000) is the table's own value.
constexpr ChannelTable kD5 = {{{8929, 25501, 47760, 82203},
                               {11941, 37197, 69750, 12004},
                               {1295, 1213, 942, 1001},
                               {997, 977, 792, 875}}};
// Enabled with statistics in the first two rows (the limiter's only has those).
constexpr ChannelTable kL2S = {{{23309, 29954, 35807, 58340}, {33526, 43549, 52190, 85527}, {}, {}}};
// The two empty rows are zero, so this table must only be used for an enabled compressor.
constexpr ChannelTable kC5Statistics = {{{22100, 33211, 41587, 58819}, {32518, 49102, 61685, 87250}, {}, {}}};
constexpr ChannelTable kC5 = {
    {{19052, 29852, 37904, 55020}, {27963, 44016, 56183, 81862}, {630, 638, 705, 782}, {840, 826, 901, 965}}};

// Only 1, 2, 4 and 6 channels have a column; any other count is fatal.
uint32_t by_channels(const ChannelTable& t, bool enabled, uint32_t s, uint16_t channels) {
    int column;
    switch (channels) {
    case 1:
        column = 0;
        break;
    case 2:
        column = 1;
        break;
    case 4:
        column = 2;
        break;
    case 6:
        column = 3;
        break;
    default:
        audren_fatal("CommandProcessingTimeEstimator: NotImplementedException (unsupported channel count)",
                     "runtime\\src\\services\\audren\\Server\\ICommandProcessingTimeEstimator", 67);
    }
    // A disabled two-channel reverb in version 3 at 240 samples uses row 2 + 1 = 3 and column 1 of
    // kR3, which is 659.
    return t.v[(enabled ? 0 : 2) + (s == 160 ? 0 : 1)][column];
}

// The effect commands of versions 2 to 5; nullopt for other commands.
std::optional<uint32_t> effect_estimate(const ICommand& c, const EstimatorContext& e) {
    const uint32_t s = e.samples;
    const bool on = c.enabled != 0;
    const int v = e.version;
    // Kept as a lambda so that the cast happens only in the cases that are effect commands; this
    // function is called for other commands too.
    auto channels = [&] { return static_cast<const EffectCommand&>(c).channel_count(); };
    switch (c.type()) {
    case kCmdReverb:
        return by_channels(v == 2 ? kR2 : v == 5 ? kR5 : kR3, on, s, channels());
    case kCmdReverb3d:
        return by_channels(v == 2 ? kRR2 : v == 5 ? kRR5 : kRR3, on, s, channels());
    case kCmdDelay:
        return by_channels(v == 2 ? kD2 : v == 5 ? kD5 : kD3, on, s, channels());
    case kCmdAuxiliaryBuffer:
        return to_ticks(
            (v == 2 ? (on ? Pair{7177, 9499} : Pair{489, 485}) : (on ? Pair{7182, 9435} : Pair{472, 462}))
                .pick(s));
    case kCmdLimiterV1:
    case kCmdLimiterV2: {
        // Returning 0 is not the same as returning nullopt: it is a final answer, and
        // estimate_command looks no further.
        if (v == 2) return 0;
        const auto& l = static_cast<const LimiterCommand&>(c);
        // The limiter is judged by its own effect_enabled, not by the command's enabled flag used
        // for the other effects. Only the V2 command can select the statistics table.
        if (c.type() == kCmdLimiterV2 && l.effect_enabled && l.parameter.statistics_enabled)
            return by_channels(kL2S, true, s, channels());
        return by_channels(kL, l.effect_enabled != 0, s, channels());
    }
    case kCmdCaptureBuffer:
        if (v < 4) return 0;
        return to_ticks((s == 160 ? (on ? 435.0f : 4261.0f) : (on ? 5858.0f : 435.0f)));
    case kCmdCompressor: {
        if (v < 5) return 0;
        const bool statistics = static_cast<const CompressorCommand&>(c).parameter.statistics_enabled == 1;
        // The test of on matters: a disabled compressor with statistics set would otherwise read
        // the zero rows of kC5Statistics instead of its disabled cost in kC5.
        return by_channels(on && statistics ? kC5Statistics : kC5, on, s, channels());
    }
    default:
        return std::nullopt;
    }
}

// Costs here are either constants or grow linearly with the frame size, most of these with an
// extra factor of 1.2. A mix at 160 samples costs 160 * 10 * 1.2 = 1920.
uint32_t version1(const ICommand& c, const EstimatorContext& e) {
    const float s = static_cast<float>(e.samples);
    switch (c.type()) {
    case kCmdUpsample:
        return 357915;
    case kCmdDownMixSurroundToStereo:
        return 16108;
    case kCmdDeviceSink:
        return 10042;
    case kCmdCircularBufferSink:
        return 55;
    case kCmdVolumeRamp:
        return to_ticks(s * 9.8f * 1.2f);
    case kCmdVolume:
        return to_ticks(s * 8.8f * 1.2f);
    case kCmdPerformance:
        return 1454;
    case kCmdMixRampGrouped:
        // With no audible channel the count is 0 and the command costs nothing.
        return to_ticks(s * 14.4f * 1.2f *
                        static_cast<float>(grouped_count(static_cast<const MixRampGroupedCommand&>(c))));
    case kCmdMixRamp:
        return to_ticks(s * 14.4f * 1.2f);
    case kCmdMix:
        return to_ticks(s * 10.0f * 1.2f);
    case kCmdDepopForMixBuffers:
        return to_ticks(s * 8.9f *
                        static_cast<float>(static_cast<const DepopForMixBuffersCommand&>(c).count));
    case kCmdDepopPrepare:
        return 1080;
    case kCmdClearMixBuffer:
        return to_ticks(s * 0.83f * static_cast<float>(e.mix_buffers) * 1.2f);
    case kCmdBiquadFilter:
        return to_ticks(s * 58.0f * 1.2f);
    case kCmdReverb:
    case kCmdReverb3d:
    case kCmdDelay: {
        const uint32_t channels = static_cast<const EffectCommand&>(c).channel_count();
        const float blocks = static_cast<float>(channels * e.samples);
        // The delay is charged before the enabled check, so it costs the same when disabled: two
        // channels at 160 samples give 320 * 202.5 = 64800.
        if (c.type() == kCmdDelay) return to_ticks(blocks * 202.5f);
        if (!c.enabled) return 0;
        // The product is formed in integers first. A two-channel kCmdReverb at 160 samples costs 2
        // * 160 * 750 * 1.2 = 288000.
        return to_ticks(float(channels * e.samples * (c.type() == kCmdReverb ? 750u : 530u)) * 1.2f);
    }
    case kCmdAuxiliaryBuffer:
        return c.enabled ? 15956 : 3765;
    default:
        return 0;
    }
}

} // namespace

// Revisions up to 4 give version 1, 5 to 7 version 2, 8 and 9 version 3, 10 version 4, and
// anything newer version 5. Versions 3 and 4 differ only in the costs of kCmdCaptureBuffer and
// kCmdMultiTapBiquadFilter.
int estimator_version(int32_t revision) {
    if (revision <= 4) return 1;
    if (revision <= 7) return 2;
    if (revision <= 9) return 3;
    return revision == 10 ? 4 : 5;
}

uint32_t estimate_command(const ICommand& c, const EstimatorContext& e) {
    // Data sources are recognised by class and must be caught before the version split, since
    // version1 has no case for them and would return 0.
    if (const auto* d = dynamic_cast<const DataSourceCommand*>(&c)) return data_source(*d, e);
    // Version 1 must leave here: the code below tests for version 2 and treats the rest as 3 or
    // later.
    if (e.version == 1) return version1(c, e);
    if (const auto effect = effect_estimate(c, e)) return *effect;
    const uint32_t s = e.samples;
    const FixedCosts& f = kFixed[e.version == 2 ? 0 : 1];
    const bool v2 = e.version == 2;
    switch (c.type()) {
    case kCmdBiquadFilter:
        return to_ticks((v2 ? Pair{4813, 6915} : Pair{4173, 5585}).pick(s));
    case kCmdMultiTapBiquadFilter:
        return e.version >= 4 ? to_ticks(Pair{7424, 9730}.pick(s)) : 0;
    case kCmdBiquadFilterAndMix:
    case kCmdMultiTapBiquadFilterAndMix: {
        // Before version 5 the combined filter and mix commands have no cost.
        if (e.version < 5) return 0;
        const bool ramp = static_cast<const BiquadFilterAndMixCommand&>(c).ramp;
        const bool multi = c.type() == kCmdMultiTapBiquadFilterAndMix;
        const Pair p = multi ? (ramp ? Pair{7939, 10669} : Pair{6256, 8683})
                             : (ramp ? Pair{5204, 6683} : Pair{3427, 4752});
        return to_ticks(p.pick(s));
    }
    case kCmdUpsample:
        return to_ticks(f.upsample.pick(s));
    case kCmdDownMixSurroundToStereo:
        return to_ticks(f.downmix.pick(s));
    case kCmdDeviceSink: {
        // Exactly two inputs take the first pair; any other count takes the second.
        const bool two = static_cast<const DeviceSinkCommand&>(c).input_count == 2;
        const Pair p =
            v2 ? (two ? Pair{9261, 9336} : Pair{9111, 9566}) : (two ? Pair{8980, 9221} : Pair{9177, 9725});
        return to_ticks(p.pick(s));
    }
    case kCmdCircularBufferSink: {
        const float inputs = static_cast<float>(static_cast<const CircularBufferSinkCommand&>(c).input_count);
        // Version 2 adds a fixed part, later versions charge per input only. Six inputs at 160
        // samples cost 6 * 853.63 + 1284.5 = 6406 in version 2 and 6 * 531.07 = 3186 later, so
        // zero inputs are free only in the later ones.
        return v2 ? to_ticks(inputs * Pair{853.63f, 1726.0f}.pick(s) + Pair{1284.5f, 1369.7f}.pick(s))
                  : to_ticks(inputs * Pair{531.07f, 770.26f}.pick(s));
    }
    case kCmdVolumeRamp:
        return to_ticks(f.volume_ramp.pick(s));
    case kCmdVolume:
        return to_ticks(f.volume.pick(s));
    case kCmdPerformance:
        return to_ticks(f.performance.pick(s));
    case kCmdCopyMixBuffer:
        return to_ticks(f.copy.pick(s));
    case kCmdMixRampGrouped: {
        const float n = static_cast<float>(grouped_count(static_cast<const MixRampGroupedCommand&>(c)));
        // Unlike the fixed-cost mixes, this one scales with the frame size and the audible
        // channels: version 3 at 160 samples with two channels gives 160 * 6.708 * 2 = 2146.
        return to_ticks(static_cast<float>(s) * (v2 ? 7.245f : Pair{6.708f, 6.4434f}.pick(s)) * n);
    }
    case kCmdMixRamp:
        return to_ticks(f.mix_ramp.pick(s));
    case kCmdMix:
        return to_ticks(f.mix.pick(s));
    case kCmdDepopForMixBuffers:
        // From version 2 on this is a flat cost; only version 1 multiplies by the command's buffer
        // count.
        return to_ticks(f.depop_for_mix.pick(s));
    case kCmdDepopPrepare:
        return to_ticks(f.depop_prepare.pick(s));
    case kCmdClearMixBuffer: {
        const float b = static_cast<float>(e.mix_buffers);
        // The later versions count one buffer more than there are: 24 buffers at 160 samples cost
        // 25 * 266.65 = 6666.
        return v2 ? to_ticks(b * Pair{260.4f, 668.8f}.pick(s) + Pair{139.65f, 193.2f}.pick(s))
                  : to_ticks((b + 1.0f) * Pair{266.65f, 440.68f}.pick(s));
    }
    default:
        return 0;
    }
}

} // namespace zelk::audren
