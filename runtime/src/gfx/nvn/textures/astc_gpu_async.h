#pragma once
// The GPU transcoder's async path: queued transcodes submitted on a second queue (up to three
// submission slots), signalling a timeline semaphore; each present the finished ones are
// copied into their textures on the frame's command buffer, the frame's submission waiting on
// the timeline value (the render thread never waits on the CPU). Read-backs of finished works
// go to the cache writer once the landing frame has completed.
#include "gfx/nvn/textures/astc_gpu.h"
#include "gfx/nvn/textures/astc_gpu_cache_writer.h"
#include "gfx/vulkan/vk_api.h"

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace zelk::nvn {

// The queue the async submissions go to and the mutex its submissions take.
struct AstcAsyncQueue {
    VkQueue queue = VK_NULL_HANDLE;
    std::mutex* mutex = nullptr;
    uint32_t family = 0;
};

// One async submission context.
struct AsyncSlot {
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    VkDescriptorPool slot_pool = VK_NULL_HANDLE;
    VkDescriptorSet slot_sets[2] = {}; // decode, encode
    gfx::Buffer scratch, out_buffer, blocks_buffer;
    uint32_t phase =
        0; // 0 idle, 1 submitted (until wait_value), 2 landed (reusable once reuse_serial completed)
    uint64_t wait_value = 0, reuse_serial = 0;
    // The landing data.
    std::shared_ptr<AstcWorkTarget> target;
    uint32_t texture_id = 0;
    bool final_part = false, finished = true; // finished: nothing left for the landing frame's completion
    int query_pair = -1;
    uint64_t texels = 0;
    std::vector<VkBufferImageCopy> copies; // from out_buffer into the image
    gfx::Buffer readback;
    AstcGpuCacheDesc desc;
};

struct AstcAsync {
    AstcAsyncQueue queue;
    std::mutex own_mutex; // the async queue's, when it is a queue of its own
    VkSemaphore timeline = VK_NULL_HANDLE;
    uint64_t timeline_value = 0;
    std::vector<std::unique_ptr<AsyncSlot>> slots; // at most 3
    size_t next = 0;                               // ring order of acquisition
    std::deque<std::pair<uint64_t, gfx::Buffer>> pending_retire;
};

inline constexpr size_t kAsyncSlots = 3;

} // namespace zelk::nvn
