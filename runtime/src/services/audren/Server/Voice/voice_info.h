#pragma once
// A voice's server record, its update from the game's voice parameter record, the play-state
// machine, and the check and mapping of its four wave buffers.
#include "services/audren/Server/Voice/voice_state.h"
#include "services/audren/Server/memory_pool.h"

#include <cstdint>
#include <span>
#include <vector>

namespace zelk::audren {

inline constexpr int32_t kNoMix = 0x7FFFFFFF;
inline constexpr uint32_t kMaxVoiceChannels = 6;
inline constexpr uint32_t kMaxMixBuffers = 24;

enum PlayState : uint32_t { kPlayStarted = 0, kPlayStopped = 1, kPlayStopping = 2, kPlayPaused = 3 };

struct BiquadFilter {
    uint8_t enable = 0;
    float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

struct WaveBuffer {
    AddressInfo samples;
    AddressInfo context;
    int32_t start = 0, end = 0;
    uint8_t loop = 0, end_of_stream = 0, sent = 1;
    int32_t loop_start = 0, loop_end = 0, loop_count = 0;
};

struct VoiceChannelResource {
    float mix_volumes[kMaxMixBuffers] = {};
    float previous_mix_volumes[kMaxMixBuffers] = {};
    int32_t id = 0;
    uint8_t in_use = 0;
};

struct VoiceInfo {
    uint8_t in_use = 0, reset = 0, was_playing = 0, sample_format = 0;
    uint32_t sample_rate = 0, channel_count = 0, voice_id = 0, node_id = 0;
    int32_t mix_id = kNoMix;
    uint32_t play_state = kPlayStopped, previous_play_state = kPlayStopped;
    uint32_t priority = 255, sorting_order = 0;
    float pitch = 0, volume = 0, previous_volume = 0;
    BiquadFilter filters[2];
    uint8_t previous_filter_enabled[2] = {}; // as generated in the previous frame
    uint32_t wave_buffer_count = 0, wave_buffer_index = 0;
    uint16_t option_word = 0;
    uint8_t option_byte = 0;
    AddressInfo data_source_state;
    WaveBuffer wave_buffers[4];
    int32_t channel_resource_ids[kMaxVoiceChannels] = {};
    int32_t splitter_id = -1;
    uint8_t dropped = 0, data_source_unmapped = 0, wave_buffers_unmapped = 0, flush_counter = 0;

    void reset_state();
};

// A biquad filter record of the update: from revision 15 floats (enable, 3 bytes, five f32);
// below, enable, one byte, five Q14 values.
BiquadFilter read_biquad_filter(const uint8_t* p, bool floats);

// Record sizes by revision.
inline uint32_t voice_record_size(int32_t revision) {
    return revision >= 15 ? 392 : 368;
}
inline constexpr uint32_t kChannelResourceRecordSize = 112;

// Bytes the samples [0, s) of an ADPCM buffer take: 8 per 14-sample frame, a partial frame its
// header byte and one byte per two samples.
int64_t adpcm_bytes(int64_t samples);

// Refuses a record that would index outside the voice's arrays (in use only): channel count 0
// or above 6, or a channel resource id outside the voice count.
bool voice_record_indices_valid(const uint8_t* record, int32_t revision, uint32_t voice_count);

// Applies an in-use record to voice `voice`; errors are appended to `errors`.
void update_voice(VoiceInfo& voice, const uint8_t* record, int32_t revision, std::span<VoiceState> states,
                  const PoolMapper& mapper, std::vector<ErrorInfo>& errors);

} // namespace zelk::audren
