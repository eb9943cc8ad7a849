#pragma once
// The delay effect: an echo per channel with feedback, cross-feed between neighbouring
// channels and a one-pole low-pass in the feedback path, on 64 times the buffer values.
#include "services/audren/Dsp/Command/delay_line.h"
#include "services/audren/Dsp/Command/effect_command.h"

#include <cstdint>
#include <vector>

namespace zelk::audren {

// The game's delay parameter (53 bytes); the gains are Q14.
struct DelayParameter : EffectRouting {
    uint32_t delay_time_max = 0, delay_time = 0, sample_rate = 0; // ms, ms, Hz x 16384
    uint32_t in_gain = 0, feedback_gain = 0, out_gain = 0, dry_gain = 0, channel_spread = 0,
             lowpass_amount = 0;
    uint8_t status = 0;
    static DelayParameter read(const uint8_t* p);
};

struct DelayState final : EffectDspState {
    std::vector<DelayLine> lines;
    float lowpass[6] = {};
    float feedback = 0, direct = 0, cross = 0, lowpass_feedback = 0, lowpass_gain = 1;
};

class DelayCommand final : public EffectCommand {
  public:
    uint8_t type() const override { return kCmdDelay; }
    uint16_t channel_count() const override { return parameter.channel_count; }
    void process(CommandList& list) override;

    DelayParameter parameter;
};

} // namespace zelk::audren
