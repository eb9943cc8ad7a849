#pragma once
// The graphics pipeline key of a draw, filled from what the replayed lists bound and the open
// pass: shader records, attachment formats, vertex input (with the dummy stream for inputs no
// attribute feeds), blending, topology, rasterizer modes, patch size, capture and the emulated
// alpha test. Everything else is dynamic state.
#include "gfx/nvn/shaders/graphics_key.h"

#include <cstdint>

namespace zelk::nvn {

struct ReplayState;

// What the device offers and the draw decided before the key.
struct KeyInputs {
    uint32_t topology = 0; // VkPrimitiveTopology
    bool patches = false;
    const ShaderInfo* control = nullptr; // the bound or pass-through control shader (patches)
    bool alpha_variant = false;
    bool logic_op = true, non_solid_fill = true, depth_clamp = true, transform_feedback = false,
         unused_attachments = false;
    uint32_t depth_mode = 1;  // the device's NVN depth mode (0: near is -w)
    bool vs_captures = false; // the vertex shader declares feedback outputs
};

// What the later steps of the draw keep from the key.
struct KeyResult {
    uint32_t attr_count = 0;
    uint16_t streams = 0; // streams real attributes read
    int32_t dummy_stream = -1;
    int32_t first_stream = -1; // the stream the key's first attribute reads
    bool capture = false;
};

void build_graphics_key(GraphicsKey& key, const ReplayState& rs, const KeyInputs& in, KeyResult& out);
// True when the NVN vertex format can feed a vertex input (a row of the format table in a
// vertex range with a Vulkan format); the format goes to `vk_format`.
bool vertex_format(uint32_t nvn_format, uint32_t* vk_format, bool* integer);

} // namespace zelk::nvn
