/*
 * Handles the channel routing that the effect commands build on. Parameter bytes become buffer
 * indices in route, and the processing code then either copies inputs to outputs or fetches buffer
 * pointers from those indices. The work is capped at six channels, the size of the index arrays.
 */
#include "services/audren/Dsp/Command/effect_command.h"

#include <algorithm>
#include <cstring>

namespace zelk::audren {

void EffectRouting::read_routing(const uint8_t* p) {
    std::copy(p, p + 6, inputs);
    std::copy(p + 6, p + 12, outputs);
    std::memcpy(&channel_count_max, p + 12, 2);
    std::memcpy(&channel_count, p + 14, 2);
}

void EffectCommand::route(uint32_t offset, const uint8_t* in, const uint8_t* out, uint32_t count,
                          bool reorder) {
    const uint32_t n = std::min<uint32_t>(count, 6);
    for (uint32_t i = 0; i < n; ++i) {
        // The sum is cut to 16 bits, the width of a list index.
        inputs[i] = static_cast<uint16_t>(offset + in[i]);
        outputs[i] = static_cast<uint16_t>(offset + out[i]);
    }
    if (reorder && count == 6) {
        static constexpr int kOrder[6] = {0, 1, 4, 5, 2, 3};
        // Temporaries are needed because entries 2 and 3 would be overwritten before they are read
        // for places 4 and 5.
        uint16_t i2[6], o2[6];
        for (int k = 0; k < 6; ++k) {
            i2[k] = inputs[kOrder[k]];
            o2[k] = outputs[kOrder[k]];
        }
        std::copy(i2, i2 + 6, inputs);
        std::copy(o2, o2 + 6, outputs);
    }
}

void EffectCommand::bypass(CommandList& list) const {
    const uint32_t n = std::min<uint32_t>(channel_count(), 6);
    for (uint32_t c = 0; c < n; ++c)
        if (inputs[c] != outputs[c]) list.copy_buffer(outputs[c], inputs[c]);
}

void EffectCommand::resolve(CommandList& list, const float** in, float** out) const {
    const uint32_t n = std::min<uint32_t>(channel_count(), 6);
    for (uint32_t c = 0; c < n; ++c) {
        in[c] = list.GetBufferPointer(inputs[c]);
        out[c] = list.GetBufferPointer(outputs[c]);
    }
}

} // namespace zelk::audren
