/*
 * Allocates a colour image and a CPU-readable buffer, lets the caller's function record its
 * drawing between two image barriers, then copies the image into the buffer and returns the bytes.
 * Drawing and copy share one command buffer, so a single submission covers both. When an
 * allocation or the submission fails, the result is empty and `ok` receives false.
 */
#pragma once
// Draws into a new RGBA8 colour target (handed over in COLOR_ATTACHMENT_OPTIMAL) and reads its
// pixels back: the overlay tests' way to look at what was drawn.
#include <cstdint>
#include <functional>
#include <vector>

#include "gfx/present/vk_renderer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_memory.h"

namespace qorn_test {

// Any colour format: `texel_bytes` per pixel come back, rows without gaps.
inline std::vector<uint8_t>
draw_readback(zelk::gfx::Device& device, VkFormat format, uint32_t texel_bytes, uint32_t w, uint32_t h,
              const std::function<void(VkCommandBuffer, const zelk::gfx::Image&)>& draw, bool* ok = nullptr) {
    using namespace zelk::gfx;
    ImageDesc d;
    d.format = format;
    d.width = w;
    d.height = h;
    d.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    d.make_view = 1;
    Image target;
    Buffer rb;
    // Both allocations report success as 0, and a failed image skips the buffer. `texel_bytes`
    // must match `format`, since it alone sizes the buffer: 4 x 2 texels of 4 bytes give 32.
    bool fine = alloc_image(device, d, target) == 0 &&
                alloc_buffer(device, uint64_t(w) * h * texel_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                             BUFFER_READBACK, rb) == 0;
    std::vector<uint8_t> out;
    if (fine)
        fine = submit_once(device, [&](VkCommandBuffer cmd) {
            // UNDEFINED discards the old contents, so `draw` must clear or cover each pixel it
            // wants defined.
            image_barrier(cmd, target.image, {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, 0},
                          {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                           VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                           VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT});
            draw(cmd, target);
            // `draw` must have ended its rendering and left the target in the layout named here as
            // the old one.
            image_barrier(cmd, target.image,
                          {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                           VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                           VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT},
                          {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                           VK_ACCESS_2_TRANSFER_READ_BIT});
            // Row length and image height stay 0, which Vulkan reads as tightly packed.
            VkBufferImageCopy r{};
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            r.imageExtent = {w, h, 1};
            vk_entry_points.vkCmdCopyImageToBuffer(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                                   rb.buffer, 1, &r);
        });
    if (fine) {
        // Makes the GPU's writes visible to the CPU, so it has to precede the read through
        // `mapped`.
        invalidate_buffer(device, rb);
        const auto* b = static_cast<const uint8_t*>(rb.mapped);
        out.assign(b, b + size_t(w) * h * texel_bytes);
    }
    // Testing each handle frees the image even when only the buffer failed.
    if (rb.buffer) free_buffer(device, rb);
    if (target.image) free_image(device, target);
    if (ok) *ok = fine;
    return out;
}

inline std::vector<uint8_t>
draw_rgba8(zelk::gfx::Device& device, uint32_t w, uint32_t h,
           const std::function<void(VkCommandBuffer, const zelk::gfx::Image&)>& draw, bool* ok = nullptr) {
    return draw_readback(device, VK_FORMAT_R8G8B8A8_UNORM, 4, w, h, draw, ok);
}

} // namespace qorn_test
