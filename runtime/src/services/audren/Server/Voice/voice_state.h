#pragma once
// The per-channel DSP state of a voice (216 bytes in the work buffer). The data-source
// commands advance it on the audio processor; the server side reads back the played count,
// the consumed wave buffers and which buffers are still valid. The remaining bytes are the
// decoder's and resampler's, laid out by the data-source commands.
#include <array>
#include <cstdint>

namespace zelk::audren {

struct VoiceState {
    uint64_t played_sample_count = 0;
    uint32_t wave_buffer_consumed = 0;
    uint32_t wave_buffer_index = 0;
    uint32_t offset = 0;
    uint8_t wave_buffer_valid[4] = {};
    uint8_t dsp_private[192] = {};
};
static_assert(sizeof(VoiceState) == 216);

} // namespace zelk::audren
