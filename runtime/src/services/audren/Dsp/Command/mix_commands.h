/*
 * Commands that carry their buffer indices and gains as plain fields and do the work in process.
 * The ramped sends and the depop commands form a chain through VoiceState and a shared depop
 * array. For a value to start fading in the same pass, the send must run first, then the prepare
 * step, then the fade. State pointers and spans are borrowed, so their targets must outlive the
 * process call.
 */
#pragma once
// Moving and scaling samples between the list's buffers: volumes, sends with per-frame ramps,
// plain copies, and the depop and downmix steps. Every product is rounded before it is stored.
#include "services/audren/Dsp/Command/command_list.h"
#include "services/audren/Server/Voice/voice_state.h"

#include <cstdint>
#include <span>

namespace zelk::audren {

enum MixCommandType : uint8_t {
    kCmdVolume = 7,
    kCmdVolumeRamp = 8,
    kCmdMix = 11,
    kCmdMixRamp = 12,
    kCmdMixRampGrouped = 13,
    kCmdDepopForMixBuffers = 15,
    kCmdDownMixSurroundToStereo = 18,
    kCmdCopyMixBuffer = 26,
};

// Factors applied once per sample: 48 samples at the first leave about 16 % of the value, and so
// do 32 samples at the second.
inline constexpr float kDepopDecay48k = 0.9621890187263489f, kDepopDecayOther = 0.9436950087547302f;

class VolumeCommand final : public ICommand {
  public:
    uint8_t type() const override { return kCmdVolume; }
    void process(CommandList& list) override;
    uint16_t input = 0, output = 0;
    float volume = 0;
};

class VolumeRampCommand final : public ICommand {
  public:
    uint8_t type() const override { return kCmdVolumeRamp; }
    void process(CommandList& list) override;
    uint16_t input = 0, output = 0;
    float previous_volume = 0, volume = 0;
};

class MixCommand final : public ICommand {
  public:
    uint8_t type() const override { return kCmdMix; }
    void process(CommandList& list) override;
    uint16_t input = 0, output = 0;
    float volume = 0;
};

class MixRampCommand final : public ICommand {
  public:
    uint8_t type() const override { return kCmdMixRamp; }
    void process(CommandList& list) override;
    uint16_t input = 0, output = 0;
    float previous_volume = 0, volume = 0;
    VoiceState* state = nullptr;
    // A slot outside 0..23 is not recorded, but the mixing still takes place.
    int32_t last_sample_slot = 0;
};

class MixRampGroupedCommand final : public ICommand {
  public:
    uint8_t type() const override { return kCmdMixRampGrouped; }
    void process(CommandList& list) override;
    // Entries past 24 are ignored, in line with the array sizes.
    uint32_t count = 0;
    uint16_t inputs[24] = {}, outputs[24] = {};
    float previous_volumes[24] = {}, volumes[24] = {};
    VoiceState* state = nullptr;
};

class CopyMixBufferCommand final : public ICommand {
  public:
    uint8_t type() const override { return kCmdCopyMixBuffer; }
    void process(CommandList& list) override { list.copy_buffer(output, input); }
    uint16_t input = 0, output = 0;
};

class DepopPrepareCommand final : public ICommand {
  public:
    uint8_t type() const override { return kCmdDepopPrepare; }
    void process(CommandList& list) override;
    uint32_t count = 0;
    // Entry i names the buffer that receives last_samples[i], so the order must match that of the
    // sends which recorded them.
    uint16_t buffers[24] = {};
    VoiceState* state = nullptr;
    std::span<float> depop;
};

class DepopForMixBuffersCommand final : public ICommand {
  public:
    uint8_t type() const override { return kCmdDepopForMixBuffers; }
    void process(CommandList& list) override;
    // A range of buffers, cut to both the list's buffer count and the size of depop.
    uint32_t first = 0, count = 0;
    float decay = kDepopDecay48k;
    std::span<float> depop;
};

class DownMixSurroundToStereoCommand final : public ICommand {
  public:
    DownMixSurroundToStereoCommand() { node = kFixedNodeId; }
    uint8_t type() const override { return kCmdDownMixSurroundToStereo; }
    void process(CommandList& list) override;
    uint16_t inputs[6] = {}, outputs[6] = {};
    // Weights for front, centre, LFE and rear, in that order; the same set serves both sides.
    float coefficients[4] = {1.0f, 0.707f, 0.251f, 0.707f};
};

// Fades a depop value into a buffer of n samples; returns what is left of it.
float apply_depop(float* buffer, float value, uint32_t n, float decay);

} // namespace zelk::audren
