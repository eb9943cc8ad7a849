#pragma once
// The last commands of a frame: the upsampler (a 32/16/8 kHz final mix to 240 samples), the
// device sink (the final mix to the host audio device as s16) and the circular-buffer sink
// (the final mix into a ring in guest memory).
#include "services/audren/Dsp/Command/command_list.h"
#include "services/audren/Server/Upsampler/upsampler_manager.h"

#include <cstdint>
#include <span>

namespace zelk::audren {

enum SinkCommandType : uint8_t { kCmdUpsample = 17, kCmdCircularBufferSink = 21 };

// The five interpolation tables (phases 1/6, 1/3, 1/2, 2/3, 5/6), built at start-up.
const float* upsampler_table(int sixths);
void build_upsampler_table(float* table, float phase);

// out gets count samples from in (input_samples of 40, 80 or 160).
void upsample(std::span<float> out, std::span<const float> in, uint32_t count, uint32_t input_samples,
              UpsamplerState& state);

class UpsampleCommand final : public ICommand {
  public:
    UpsampleCommand() { node = kFixedNodeId; }
    uint8_t type() const override { return kCmdUpsample; }
    void process(CommandList& list) override;
    uint32_t buffer_count = 0, sample_count = 0, sample_rate = 0;
    UpsamplerInfo* upsampler = nullptr;
};

class DeviceSinkCommand final : public ICommand {
  public:
    DeviceSinkCommand() { node = kFixedNodeId; }
    uint8_t type() const override { return kCmdDeviceSink; }
    void process(CommandList& list) override;
    uint32_t session_id = 0, input_count = 0;
    uint16_t inputs[6] = {};
    std::span<const float> samples; // empty: the list's buffers
};

class CircularBufferSinkCommand final : public ICommand {
  public:
    CircularBufferSinkCommand() { node = kFixedNodeId; }
    uint8_t type() const override { return kCmdCircularBufferSink; }
    void process(CommandList& list) override;
    uint16_t inputs[6] = {};
    uint32_t input_count = 0;
    uint64_t buffer = 0, size = 0, offset = 0;
};

} // namespace zelk::audren
