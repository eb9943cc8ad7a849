#pragma once
// The layout transitions of a texture's image, recorded into a frame's command buffer.
#include "gfx/vulkan/vk_api.h"

#include <cstdint>

namespace zelk::nvn {

struct ReplayState;

class Texture;
struct Frame;
namespace gpu {
struct TexGpu;
}

// Moves the whole image (every level and layer) to the layout and records it; nothing when it is there.
void set_image_layout(ReplayState& rs, VkCommandBuffer cmd, gpu::TexGpu& image, uint32_t new_layout);
// Moves the texture's whole image into the layout (nothing without an image or when it is there).
void transition_texture(Texture* texture, Frame& frame, uint32_t new_layout);

} // namespace zelk::nvn
