#pragma once
// The present path's use of the output pass: one process-wide pass, made on the render thread on
// the first frame that needs it (HDR scene or output, FSR 1 or NIS, picture adjustment), released
// with the renderer. Frames that need none of it keep the plain blit.
#include <cstdint>

#include "gfx/output/output_pass.h"
#include "gfx/present/vk_renderer.h"

namespace zelk::gfx::output {

struct PresentPicture {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkImageLayout layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL; // before and after
    VkPipelineStageFlags2 stage = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    uint32_t width = 0, height = 0;
    Region region;
    bool keep_aspect = true;
    bool flip = false;
};

// The mode drawn, or -1 when the caller draws the frame itself (no pass wanted, or it failed).
// The frame's target is in the colour-attachment layout before and after.
int32_t draw_present_output(zelk::gfx::Renderer& renderer, const zelk::gfx::FrameInfo& frame,
                            const PresentPicture& picture);
void release_present_output();

} // namespace zelk::gfx::output
