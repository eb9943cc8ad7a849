#pragma once
// The render thread's per-submission context as the texture code sees it: the command buffer
// being recorded, the serial of the submission being recorded, and the buffers freed once that
// submission has completed. The submission code owns the real record; this is its face here.
#include "gfx/vk_memory.h"

#include <cstdint>
#include <vector>

namespace zelk::nvn::be {

struct Frame {
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    uint64_t serial = 0;
    std::vector<gfx::Buffer> transient; // freed by the owner after the submission completed
    bool narrow_barriers = true;
};

} // namespace zelk::nvn::be
