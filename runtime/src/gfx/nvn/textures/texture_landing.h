#pragma once
// Landing of finished regions of the asynchronous texture transcoder into a texture's GPU
// image: a barrier into the transfer layout, the buffer-to-image copy, a barrier back.
#include "gfx/vulkan/vk_api.h"

#include <vector>

namespace zelk::gfx {

struct Texture; // the back-end texture (textures subsystem)

// Records the copy and returns true only for a texture with a usable GPU image made with
// transfer-destination usage and a non-empty region list; records nothing otherwise.
bool land_texture_regions(Texture* texture, VkCommandBuffer* recorder, VkBuffer staging,
                          const std::vector<VkBufferImageCopy>& regions);

} // namespace zelk::gfx
