#pragma once
// The per-channel DSP state of a voice (216 bytes in the work buffer). The data-source
// commands advance it on the audio processor; the server side reads back the played count,
// the consumed wave buffers and which buffers are still valid.
#include <cstddef>
#include <cstdint>

namespace zelk::audren {

struct BiquadState {
    float s[8] = {};
};
static_assert(sizeof(BiquadState) == 32);

struct VoiceState {
    BiquadState biquad[2];
    uint64_t played_sample_count = 0;
    uint32_t offset = 0;
    uint32_t wave_buffer_index = 0;
    uint8_t wave_buffer_valid[4] = {};
    uint32_t wave_buffer_consumed = 0;
    int16_t history[8] = {};
    float fraction = 0;
    uint16_t adpcm_predictor_scale = 0;
    int16_t adpcm_history[2] = {}; // newest first
    float last_samples[24] = {};
    int32_t loop_count = 0;
};
static_assert(sizeof(VoiceState) == 216);
static_assert(offsetof(VoiceState, played_sample_count) == 64 && offsetof(VoiceState, fraction) == 104 &&
              offsetof(VoiceState, last_samples) == 116 && offsetof(VoiceState, loop_count) == 212);

} // namespace zelk::audren
