#pragma once
// The layout transitions of a texture's image, recorded into a frame's command buffer, and the
// pass end before a copy of it.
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

// The pass end before a copy of a texture's image is the passes' (end_pass_for_transfer, above
// the textures): the back end's start fills it in; until then a copy ends no pass.
using TransferPassEndFn = void (*)(ReplayState& rs, const char* site, uint32_t line);
void set_transfer_pass_end(TransferPassEndFn fn);
void end_pass_for_texture_copy(ReplayState& rs, const char* site, uint32_t line);

} // namespace zelk::nvn
