#pragma once
// The fields of a graphics pipeline's key that choose its stage modules. A stand-in of the
// pipelines' key: only what the shader side reads.
#include <cstdint>

namespace zelk::nvn::be {

struct ShaderInfo;

struct VertexAttribute {
    uint8_t location = 0;
    uint32_t format = 0; // VkFormat
};

struct GraphicsKey {
    const ShaderInfo* vertex = nullptr;
    const ShaderInfo* fragment = nullptr;
    const ShaderInfo* geometry = nullptr;
    const ShaderInfo* tess_control = nullptr;
    const ShaderInfo* tess_eval = nullptr;
    uint32_t attribute_count = 0;
    VertexAttribute attributes[16];
    uint8_t transform_feedback = 0;
    uint8_t dual_source = 0;
    uint8_t no_color_output = 0;
    uint8_t alpha_function = 0;
};

} // namespace zelk::nvn::be
