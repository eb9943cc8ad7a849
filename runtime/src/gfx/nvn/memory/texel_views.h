#pragma once
// Buffer views over a texture's storage, for shaders that read or write a texture as a texel
// buffer: a buffer texture, or any texture read that way (its storage bytes as elements).
#include "gfx/vulkan/vk_api.h"

#include <cstdint>

namespace zelk::nvn {

class Texture;
struct TextureViewDesc;

// What a texel view covers.
struct TexelRange {
    uint64_t address = 0, bytes = 0;
    uint32_t format = 0;
};

// The view, or null when the texture, its format or its storage cannot give one. `view` may
// be null; `sampled_type` is the shader's numeric type (1 float, 2 signed, 3 unsigned, 0 any);
// `format` the storage format the shader declares (storage texel buffers only, 0: none).
VkBufferView texel_buffer_view(Texture* texture, const TextureViewDesc* view, uint32_t sampled_type,
                               uint32_t format, bool storage, TexelRange* out = nullptr);

} // namespace zelk::nvn
