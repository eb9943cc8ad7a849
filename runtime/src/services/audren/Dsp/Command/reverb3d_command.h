#pragma once
// The 3D reverb effect, driven by room-acoustics parameters: a pre-delay line with 20 early
// taps and an input low-pass, and a late network of four lines with first-order shelves, the
// plain reverb's feedback mix and two all-pass diffusers per line.
#include "services/audren/Dsp/Command/delay_line.h"
#include "services/audren/Dsp/Command/effect_command.h"

#include <cstdint>

namespace zelk::audren {

// The game's 3D reverb parameter (73 bytes).
struct Reverb3dParameter : EffectRouting {
    uint32_t sample_rate = 0; // Hz
    float room_hf = 0, hf_reference = 0, decay_time = 0, hf_decay_ratio = 0, room = 0, reflections = 0,
          reverb = 0, diffusion = 0, reflections_delay = 0, reverb_delay = 0, density = 0, dry_gain = 0;
    uint8_t status = 0;
    static Reverb3dParameter read(const uint8_t* p);
    // The rate bounded to 1000..192000 Hz.
    uint32_t bounded_rate() const;
};

struct Reverb3dState final : EffectDspState {
    explicit Reverb3dState(uint32_t rate);
    uint32_t rate; // Hz
    DelayLine3d lines[4];
    DecayDelay<DelayLine3d> first[4], second[4];
    DelayLine3d pre_delay, centre;
    float dry_gain = 0;
    uint32_t tap_delays[20] = {};
    float lowpass_state = 0, lowpass_coefficient = 0, lowpass_weight = 1, early_gain = 0, late_gain = 0;
    uint32_t late_pre_delay = 0;
    float diffusion = 0;
    float a0[4] = {}, a1[4] = {}, b1[4] = {}, shelf[4] = {};
};

void update_reverb3d_parameters(Reverb3dState& st, const Reverb3dParameter& p);

class Reverb3dCommand final : public EffectCommand {
  public:
    uint8_t type() const override { return kCmdReverb3d; }
    uint16_t channel_count() const override { return parameter.channel_count; }
    void process(CommandList& list) override;

    Reverb3dParameter parameter;
};

} // namespace zelk::audren
