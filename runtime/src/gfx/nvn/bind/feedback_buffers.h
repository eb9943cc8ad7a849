#pragma once
// The feedback pair of a texture/sampler pool-array descriptor set: a device-local buffer the
// rewritten shaders mark the pool entries they sample in, and a host-visible buffer to read the
// marks back. Without the pair the pool arrays work unmarked and textures are not demoted.
#include "gfx/vulkan/vk_memory.h"

#include <cstdint>

namespace zelk::gfx {

inline constexpr uint64_t kPoolFeedbackBytes = 0x40000;

struct PoolFeedback {
    Buffer feedback;
    Buffer readback;
    uint64_t cycle = 0;
    uint8_t pending = 0;
    uint8_t ready = 1;
    uint8_t first = 1;
};

PoolFeedback* make_pool_feedback(Device& device);
// Replaces alloc_buffer for the pair (null: alloc_buffer), so tests can fail one of the two.
using FeedbackAlloc = int32_t (*)(Device&, uint64_t, VkBufferUsageFlags, uint32_t, Buffer&, const char*);
void set_feedback_alloc_for_test(FeedbackAlloc alloc);
void free_pool_feedback(Device& device, PoolFeedback* feedback);
// Once per process: a shader that samples the pools could not be marked.
void warn_no_demotion();
// The deferred end of a pruned pool pair: its descriptor pool and its feedback pair.
void retire_pool_pair(Device& device, VkDescriptorPool pool, PoolFeedback* feedback);

} // namespace zelk::gfx
