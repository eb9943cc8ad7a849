#pragma once
// Slices of the submission's upload buffer (8 MiB, bump cursor reset at each submission start)
// for bytes the recorded commands read: misaligned uniform buffers, push-constant uploads.
#include "gfx/nvn/be/gpu_context.h"

namespace zelk::nvn::be {

struct StagingSlice {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    void* mapped = nullptr;
};
// A slice of `bytes` aligned to `align` (a power of two), or an empty one when the upload
// buffer has no room left.
StagingSlice alloc_staging_slice(Frame& frame, uint64_t bytes, uint64_t align);

} // namespace zelk::nvn::be
