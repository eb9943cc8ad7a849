#pragma once
// Recording helpers of the texture image tests: moving an image into the transfer-source layout
// after whatever wrote it, so that it can be read back.
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/staging.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/support/texture_support.h"
#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <memory>
#include <vector>

namespace nvn_test {

// One image barrier of the whole image from its current layout into layout.
inline void to_layout(VkCommandBuffer cmd, zelk::nvn::gpu::TexGpu& g, uint32_t layout,
                      VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access,
                      VkPipelineStageFlags2 dst_stages, VkAccessFlags2 dst_access) {
    auto b = zelk::gfx::vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
    b.srcStageMask = src_stages;
    b.srcAccessMask = src_access;
    b.dstStageMask = dst_stages;
    b.dstAccessMask = dst_access;
    b.oldLayout = VkImageLayout(g.current_layout);
    b.newLayout = VkImageLayout(layout);
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = g.image.image;
    b.subresourceRange = {g.aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    auto dep = zelk::gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    zelk::gfx::vk_entry_points.vkCmdPipelineBarrier2(cmd, &dep);
    g.current_layout = layout;
}

inline void to_transfer_src(VkCommandBuffer cmd, zelk::nvn::gpu::TexGpu& g) {
    to_layout(cmd, g, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
              VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
}

// The bytes of a read-back buffer; the buffer is freed.
inline std::vector<uint8_t> take_readback(zelk::gfx::Device& d, zelk::gfx::Buffer& b) {
    zelk::gfx::invalidate_buffer(d, b);
    const auto* p = static_cast<const uint8_t*>(b.mapped);
    std::vector<uint8_t> out(p, p + b.size);
    zelk::gfx::free_buffer(d, b);
    return out;
}

// The end of a test on a device: the render side's jobs, the staging ring and the pool go, the
// validation layer must have stayed silent, and the device is released.
inline void end_device_test(std::unique_ptr<zelk::gfx::Device>& device, GuestContext& c, GameStruct& pool) {
    zelk::nvn::drain_render_jobs();
    zelk::nvn::shut_down_staging_ring();
    zelk::nvn::set_render_device(nullptr);
    call(c, "nvnMemoryPoolFinalize", {at(&pool)});
    const zelk::gfx::ValidationStats v = zelk::gfx::validation_stats(*device);
    EXPECT_EQ(v.errors + v.warnings, 0u) << v.first_error;
    vktest::release(device);
}

} // namespace nvn_test
