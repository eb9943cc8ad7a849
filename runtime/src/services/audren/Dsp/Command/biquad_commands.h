#pragma once
// Second-order IIR filters on voice channels, effect channels and splitter destinations; the
// filter-and-mix forms add the filtered, scaled and rounded signal into a mix buffer.
#include "services/audren/Dsp/Command/command_list.h"
#include "services/audren/Server/Voice/voice_info.h"

#include <cstdint>

namespace zelk::audren {

enum BiquadCommandType : uint8_t {
    kCmdBiquadFilter = 9,
    kCmdMultiTapBiquadFilter = 29,
    kCmdBiquadFilterAndMix = 33,
    kCmdMultiTapBiquadFilterAndMix = 35,
};

// y = x b0 + s0; s0 = (x b1 + a1 y) + s1; s1 = x b2 + a2 y.
float biquad_transposed(const BiquadFilter& f, BiquadState& st, float x);
// y = (((x b0 + x1 b1) + x2 b2) + y1 a1) + y2 a2, over (x1, x2, y1, y2).
float biquad_direct(const BiquadFilter& f, BiquadState& st, float x);

class BiquadFilterCommand final : public ICommand {
  public:
    uint8_t type() const override { return kCmdBiquadFilter; }
    void process(CommandList& list) override;
    BiquadState* state = nullptr;
    int32_t input = 0, output = 0;
    uint8_t needs_init = 0;
    BiquadFilter parameter;
};

class MultiTapBiquadFilterCommand final : public ICommand {
  public:
    uint8_t type() const override { return kCmdMultiTapBiquadFilter; }
    void process(CommandList& list) override;
    BiquadFilter parameters[2];
    uint32_t taps = 2;
    BiquadState* states = nullptr; // taps consecutive states
    int32_t input = 0, output = 0;
    uint8_t initialised = 0; // bit k: state k already runs
};

// One or two taps (filter 1 after filter 0), then the send.
class BiquadFilterAndMixCommand final : public ICommand {
  public:
    uint8_t type() const override {
        return taps == 2 ? kCmdMultiTapBiquadFilterAndMix : kCmdBiquadFilterAndMix;
    }
    void process(CommandList& list) override;
    uint32_t taps = 1;
    uint16_t input = 0, output = 0;
    BiquadFilter parameters[2];
    BiquadState* states[2] = {};
    BiquadState* saved[2] = {};
    VoiceState* voice_state = nullptr;
    int32_t last_sample_slot = 0;
    float previous_volume = 0, volume = 0;
    uint8_t needs_init[2] = {}, ramp = 0, first_output = 0;
};

} // namespace zelk::audren
