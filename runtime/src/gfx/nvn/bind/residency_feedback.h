#pragma once
// The residency feedback of a pool pair: pool shaders write a non-zero word at the id of every
// texture-pool entry they sample into the pair's device buffer (set 4, binding 3); every 30
// presents the words are copied back to a host buffer, the device buffer is cleared, and the
// copy, once its submission completed, stamps the last use of the textures it names.
#include "gfx/vulkan/vk_memory.h"

#include <cstdint>

namespace zelk::gfx {
struct Device;
}

namespace zelk::nvn {

constexpr uint64_t kPoolFeedbackBytes = 0x40000; // one u32 for each of the 65536 entries

struct PoolFeedback {
    gfx::Buffer feedback; // "nvn pool feedback", device-local, storage and transfer both ways
    gfx::Buffer readback; // "nvn pool feedback readback", host-visible
    uint64_t serial = 0;  // the submission that recorded the last copy
    bool pending = false; // a copy recorded and not read yet
    // The next read ignores the copied words; next_skip becomes skip when a copy is recorded.
    // Both start set: the device buffer holds no cleared words until its first copy.
    bool skip = true, next_skip = true;
};

using FeedbackAlloc = int32_t (*)(gfx::Device&, uint64_t, VkBufferUsageFlags, uint32_t, gfx::Buffer&,
                                  const char*);

// Both buffers, or null after freeing what was made (then demotion stops, with two warnings).
PoolFeedback* make_pool_feedback(gfx::Device& device, FeedbackAlloc alloc = gfx::alloc_buffer);
void free_pool_feedback(gfx::Device& device, PoolFeedback* feedback);

} // namespace zelk::nvn
