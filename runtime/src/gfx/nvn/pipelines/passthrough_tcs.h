#pragma once
// The tessellation-control shader a program without one draws with: generated once per
// (vertex shader, evaluation shader, patch size) and kept for the process, failures included.
#include <cstdint>

namespace zelk::nvn {

struct ShaderInfo;

// Render thread only. Null when no shader can be made (the draw is skipped).
const ShaderInfo* passthrough_tcs(const ShaderInfo* vs, const ShaderInfo* tes, uint32_t patch_size);
// The patch size a key and the control shader use: 0 is 1, above 32 is 32.
inline uint32_t patch_vertices(uint32_t nvn) {
    return nvn == 0 ? 1 : nvn > 32 ? 32 : nvn;
}

} // namespace zelk::nvn
