#pragma once
// The GPU untile: a compute shader reads a simple block-linear texture's storage straight from
// its imported pool memory into scratch rows that are copied into the image. This side decides
// whether the route applies (and why not), keeps the 16 scratch slots and trims them.
#include "gfx/vulkan/vk_memory.h"

#include <cstdint>

namespace zelk::nvn {
class Texture;
struct Frame;
namespace gpu {
struct TexGpu;
}

// The imported part of a memory pool holding [address, address + size).
struct PoolPart {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    uint64_t available = 0;
    bool covers = false;
};
// Until pools are imported as buffers, no part of any pool is: the import side installs its
// lookups (the one that imports on first use, and the one that only looks).
using PoolPartLookup = PoolPart (*)(uint64_t address, uint64_t size);
void set_pool_part_lookups(PoolPartLookup import_on_use, PoolPartLookup imported_only);

// The untile pipeline: its shader, set layout of two storage buffers, 24-byte push constants and
// 16 descriptor sets. The built-in one is made on the render device at the first untile;
// set_untile_pipeline installs another (null: the built-in one again).
struct UntilePipeline {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorSet sets[16] = {};
    uint64_t offset_alignment = 16;
};
void set_untile_pipeline(const UntilePipeline* pipeline);
bool untile_pipeline_ready();
// Releases the scratch buffers and the built-in pipeline (before the device goes), and logs
// how many refreshes the GPU untile did.
void release_untile_scratch();
uint64_t untile_scratch_bytes();

// True when the refresh was recorded; false with the reason (the CPU path runs).
bool gpu_untile_impl(Texture& texture, gpu::TexGpu& gpu, Frame& frame, bool every_frame, const char** reason);
// Trims idle or oversized scratch buffers (start of each submission's replay).
void untile_scratch_tick(uint32_t present);

} // namespace zelk::nvn
