#pragma once
// Dynamics effects on a mix: the limiter (look-ahead delay, attack and release smoothing of
// envelope and gain; version 2 also keeps statistics) and the compressor (mean power of all
// its channels in dB, 3 dB soft knee, dead band, make-up gain, optional statistics).
#include "services/audren/Dsp/Command/effect_command.h"

#include <cstdint>
#include <vector>

namespace zelk::audren {

// The look-ahead buffer never holds more than this per channel (1 s at 192 kHz).
inline constexpr int32_t kMaxLookAhead = 192000;

struct LimiterParameter : EffectRouting {
    float attack = 0, release = 0, threshold = 0, input_gain = 0, output_gain = 0;
    int32_t look_ahead = 0, look_ahead_max = 0;
    uint8_t status = 0, statistics_enabled = 0, statistics_reset = 0;
    static LimiterParameter read(const uint8_t* p);
    // The look-ahead run of each channel, 1..kMaxLookAhead, and the look-ahead within it.
    int32_t bounded_max() const;
    int32_t bounded_look_ahead() const;
};

struct LimiterState final : EffectDspState {
    LimiterState(uint16_t channels, int32_t max);
    uint16_t channels;
    int32_t max;
    float envelopes[6] = {}, gains[6] = {1, 1, 1, 1, 1, 1};
    std::vector<float> delay;
    int32_t positions[6] = {};
};

// Both versions; version 2 writes statistics when it has a record for them.
class LimiterCommand final : public EffectCommand {
  public:
    explicit LimiterCommand(int v = 1) : version(v) {}
    uint8_t type() const override { return version == 1 ? kCmdLimiterV1 : kCmdLimiterV2; }
    uint16_t channel_count() const override { return parameter.channel_count; }
    // Fatal for a channel count above 6.
    void initialize(uint32_t offset, const LimiterParameter& p);
    void process(CommandList& list) override;

    int version;
    LimiterParameter parameter;
    uint8_t* statistics = nullptr; // 48 bytes: input maximum[6], gain minimum[6]
};

struct CompressorParameter : EffectRouting {
    float threshold = 0, ratio = 0, power_averaging = 0, attack = 0, release = 0, output_gain = 0;
    uint8_t status = 0, makeup_enabled = 0, statistics_enabled = 0, statistics_reset = 0;
    static CompressorParameter read(const uint8_t* p);
};

struct CompressorState final : EffectDspState {
    float mean_power = 0, target_gain = 1, gain = 1, knee_factor = 0, knee_low = 0, knee_high = 0,
          smoothing = 0, makeup = 0, output_gain = 1;
};

class CompressorCommand final : public EffectCommand {
  public:
    uint8_t type() const override { return kCmdCompressor; }
    uint16_t channel_count() const override { return parameter.channel_count; }
    void initialize(uint32_t offset, const CompressorParameter& p);
    void process(CommandList& list) override;

    CompressorParameter parameter;
    uint8_t* statistics = nullptr; // 32 bytes: maximum mean power, minimum gain, last samples[6]
};

} // namespace zelk::audren
