#pragma once
// The present pass onto a frame's target: the game's window texture blitted into the target,
// letterboxed to keep its aspect (or stretched), optionally cropped and flipped vertically.
#include <cstdint>

#include "gfx/vulkan/vk_api.h"

namespace zelk::gfx {

struct PresentRect {
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
};

// Where a source of the given size lands on the target: centred with black bars when
// keep_aspect, else the whole target.
PresentRect present_rect(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h, bool keep_aspect);

// The game's crop (x, y, width, height in the texture's own texels; width or height 0 or less
// shows all of it) in the texels of an image made at `scale` times that size, clipped to the
// image. A crop that leaves nothing of the image shows all of it.
PresentRect image_crop(const int32_t crop[4], float scale, uint32_t image_w, uint32_t image_h);

struct PresentSource {
    VkImage image = VK_NULL_HANDLE;
    VkImageLayout layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;    // the layout before and after
    VkPipelineStageFlags2 stage = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT; // the stages that use it there
    uint32_t width = 0, height = 0;                                     // the whole image
    PresentRect crop;                                                   // the part shown; width 0 = all of it
    bool flip_y = false;                                                // lower-left window origin
    bool keep_aspect = true;
};

// Records the pass into a target that is in the colour-attachment layout (and leaves it there):
// black bars, then the blit (nearest when the sizes match, else linear).
void record_present_blit(VkCommandBuffer cmd, const PresentSource& src, VkImage target, uint32_t target_w,
                         uint32_t target_h);

} // namespace zelk::gfx
