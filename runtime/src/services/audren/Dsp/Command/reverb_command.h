#pragma once
// The reverb effect: a pre-delay line with ten early-reflection taps and a late network of four
// delay lines with a fixed orthogonal feedback mix, a low-pass per line and an all-pass
// diffuser per line, routed by fixed tables for 1, 2, 4 and 6 channels.
#include "services/audren/Dsp/Command/delay_line.h"
#include "services/audren/Dsp/Command/effect_command.h"

#include <cstdint>
#include <memory>

namespace zelk::audren {

// The game's reverb parameter (65 bytes); the gains and times are signed Q14.
struct ReverbParameter : EffectRouting {
    uint32_t sample_rate = 0, early_mode = 0, late_mode = 0;
    int32_t early_gain = 0, pre_delay = 0, late_gain = 0, decay_time = 0, hf_decay_ratio = 0, colouration = 0,
            input_gain = 0, wet_gain = 0, dry_gain = 0;
    uint8_t status = 0;
    static ReverbParameter read(const uint8_t* p);
    // Samples per millisecond from the rate field, bounded to 1..192 (see the .cpp).
    uint32_t samples_per_ms() const;
};

// f(x) = 1 when x >= 0, 0 when x <= -5.3, else 10^x.
float pow10_clamped(float x);
// The one-pole low-pass of the reverbs' feedback paths for a gain g at cos c: p, with weight
// 1 - p; a gain of 1 or more gives no filter.
float reverb_lowpass(float g, float c);

struct ReverbState final : EffectDspState {
    ReverbState(uint32_t per_ms, bool long_pre_delay);
    uint32_t samples_per_ms;
    DelayLine pre_delay, centre;
    DelayLine lines[4];
    DecayDelay<DelayLine> diffusers[4];
    uint32_t tap_delays[10] = {};
    float tap_gains[10] = {};
    uint32_t late_pre_delay = 0;
    float decay_gains[4] = {}, lowpass_coefficients[4] = {}, lowpass_states[4] = {};
};

void update_reverb_parameters(ReverbState& st, const ReverbParameter& p);

class ReverbCommand final : public EffectCommand {
  public:
    uint8_t type() const override { return kCmdReverb; }
    uint16_t channel_count() const override { return parameter.channel_count; }
    // The routing (reordered for six channels when asked); a channel count above 6 is fatal.
    void initialize(uint32_t offset, const ReverbParameter& p, bool long_pre_delay, bool reorder);
    void process(CommandList& list) override;

    ReverbParameter parameter;
    bool long_pre_delay = false;
};

} // namespace zelk::audren
