#pragma once
// A voice channel's first step of a frame: its queued wave buffers (PCM int16, PCM float or
// ADPCM in guest memory) decoded, their loops followed, and the result resampled to the
// renderer's rate into the channel buffer.
#include "services/audren/Dsp/Command/command_list.h"
#include "services/audren/Server/Voice/voice_state.h"

#include <cstdint>
#include <span>

namespace zelk::audren {

enum SampleFormat : uint8_t { kFormatPcm16 = 2, kFormatPcmFloat = 5, kFormatAdpcm = 6 };
inline constexpr uint16_t kDecodeResetAtLoop = 1, kDecodeSkipConversion = 2;
inline constexpr size_t kDecodeWorkSamples = 16128;

struct CommandWaveBuffer {
    uint64_t buffer = 0, context = 0; // host addresses, 0 when unmapped
    uint32_t buffer_size = 0, context_size = 0;
    int32_t start = 0, end = 0, loop_start = 0, loop_end = 0, loop_count = -1;
    uint8_t loop = 0, end_of_stream = 0;
};

struct DecodeParameters {
    uint32_t sample_rate = 0;
    float pitch = 1.0f;
    uint64_t coefficients = 0, coefficients_size = 0;
    uint16_t channel = 0;
    uint32_t channel_count = 1;
    uint16_t flags = 0;
    uint8_t format = kFormatPcm16;
    uint8_t quality = 0;
};

// Decodes one frame of n samples at target_rate into out (n floats).
void decode_wave_buffers(std::span<float> out, const DecodeParameters& p,
                         const CommandWaveBuffer (&buffers)[4], VoiceState& state, uint32_t target_rate,
                         uint32_t n);

// Writes n outputs from the work area w (history first) at `step`, advancing fraction.
void resample(const int16_t* w, float* out, float step, float& fraction, uint32_t n, uint8_t quality);

// The data-source command of every version: type 1/3/5 (version 1, quality 0) or 2/4/6.
class DataSourceCommand final : public ICommand {
  public:
    uint8_t type() const override { return command_type; }
    void process(CommandList& list) override;

    uint8_t command_type = kCmdPcmInt16DataSourceV1;
    uint16_t output = 0;
    DecodeParameters parameters;
    CommandWaveBuffer wave_buffers[4];
    VoiceState* state = nullptr;
};

} // namespace zelk::audren
