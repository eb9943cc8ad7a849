#pragma once
// Clears that keep some colour channels or stencil bits: drawn as one triangle over the clear
// rectangle inside the open pass, through a colour write mask or a stencil write mask. The
// pipelines declare the open pass's own attachment formats. Render thread only.
#include "gfx/vulkan/vk_api.h"

#include <cstdint>

namespace zelk::gfx {
struct Device;
}

namespace zelk::nvn {

struct ClearRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

// The open pass's attachments as the clear pipelines declare them.
struct ClearTargets {
    uint32_t color_formats[8] = {};
    uint32_t color_count = 0;
    uint32_t depth_format = 0;
    uint32_t stencil_format = 0;
    uint32_t samples = 1;
};

bool mask_clear_init(gfx::Device* device);
// kind: 0 float, 1 signed, 2 unsigned. True when drawn or nothing to draw.
bool draw_mask_clear(VkCommandBuffer cmd, const ClearTargets& targets, uint32_t slot, uint32_t mask,
                     uint32_t kind, const void* value16, const ClearRect& rect);
bool draw_depth_stencil_clear(VkCommandBuffer cmd, const ClearTargets& targets, bool clear_stencil,
                              bool clear_depth, float depth, uint32_t stencil_mask, uint32_t stencil_ref,
                              const ClearRect& rect);
void mask_clear_release();
size_t mask_clear_pipelines();

} // namespace zelk::nvn
