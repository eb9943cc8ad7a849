// Screenshots of presented frames: a copy recorded into the frame's command buffer and, after
// the present, the pixels read back and handed to the renderer's one writer thread.
#include "core/log.h"
#include "gfx/output/picture/hdr_screenshot.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/output/picture/screenshot_writer.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_failure.h"

namespace zelk::gfx {

namespace {
#define VK (vk_entry_points)

// Files that may wait for their present behind the one being served.
constexpr size_t kQueuedScreenshots = 64;

bool is_bgra(int32_t format) {
    return format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;
}
} // namespace

void request_screenshot(Renderer& r, const std::string& file_name) {
    std::lock_guard<std::mutex> lock(r.shot.mutex);
    // A file-less request only wants pixels; a new file replaces a request not yet served.
    if (!file_name.empty()) {
        // A file asked for while another waits for its present goes after it: each present
        // serves one, so none is lost however slowly presents come.
        if (r.shot.pending.load(std::memory_order_acquire) && !r.shot.file_name.empty()) {
            if (r.shot.queued.size() >= kQueuedScreenshots) {
                log_message(LOG_WARN, "gfx",
                            "screenshot %s: %zu screenshots wait for a present already: it is not written",
                            file_name.c_str(), r.shot.queued.size() + 1);
                return;
            }
            r.shot.queued.push_back(file_name);
        } else {
            r.shot.file_name = file_name;
        }
        raise_pending_screenshots();
    }
    r.shot.pending.store(true, std::memory_order_release);
}

bool screenshot_pending(const Renderer& r) {
    return r.shot.pending.load(std::memory_order_acquire);
}
uint64_t pending_screenshots() {
    return pending_screenshot_count();
}

void drain_screenshots(Renderer& r) {
    if (r.writer) r.writer->drain();
}

bool screenshot_copy(Renderer& r, VkCommandBuffer cmd) {
    if (!r.shot.pending.load(std::memory_order_acquire)) return false;
    if (!r.headless && !r.screenshots_possible) return false; // stays pending
    const uint64_t bpp = r.swapchain_format == VK_FORMAT_R16G16B16A16_SFLOAT ? 8 : 4;
    const uint64_t size = static_cast<uint64_t>(r.extent_w) * r.extent_h * bpp;
    if (alloc_buffer(*r.device, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, BUFFER_READBACK, r.shot_buffer,
                     "screenshot") != 0 ||
        !r.shot_buffer.buffer) {
        log_message(LOG_ERROR, "gfx", "screenshot buffer allocation failed");
        r.shot_buffer = Buffer{};
        return false; // the request and its pending count stay for the next frame
    }
    VkImage image = r.images[r.image_index].image;
    image_barrier(
        cmd, image,
        {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
         VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT},
        {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT});
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {r.extent_w, r.extent_h, 1};
    VK.vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, r.shot_buffer.buffer, 1,
                              &region);
    VkMemoryBarrier2 mb = vk_struct<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
    mb.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo di = vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    VK.vkCmdPipelineBarrier2(cmd, &di);
    if (!r.headless)
        image_barrier(cmd, image,
                      {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                       VK_ACCESS_2_TRANSFER_READ_BIT},
                      {VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_PIPELINE_STAGE_2_NONE, 0});
    return true;
}

void screenshot_finish(Renderer& r, uint32_t slot) {
    // A hung GPU ends here as a lost device instead of a wait without end.
    bounded_fence_wait(r.device->device, r.slots[slot].fence, "vkWaitForFences (screenshot)");
    invalidate_buffer(*r.device, r.shot_buffer);
    const uint32_t w = r.extent_w, h = r.extent_h;
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
    const auto* src = static_cast<const uint8_t*>(r.shot_buffer.mapped);
    if (src && r.output_in_use == kOutputSdr8) {
        std::copy(src, src + pixels.size(), pixels.begin());
        const bool swap = is_bgra(r.swapchain_format);
        for (size_t i = 0; i < pixels.size(); i += 4) {
            if (swap) std::swap(pixels[i], pixels[i + 2]);
            pixels[i + 3] = 255;
        }
    }
    HdrShot hdr;
    if (src && r.output_in_use != kOutputSdr8) {
        const int kind = r.swapchain_format == VK_FORMAT_R16G16B16A16_SFLOAT        ? 2
                         : r.swapchain_format == VK_FORMAT_A2R10G10B10_UNORM_PACK32 ? 1
                                                                                    : 0;
        const OutputState state = get_output_state();
        hdr = convert_hdr_screenshot(kind, src, w, h, state.paper_white_nits);
        pixels = hdr.srgb;
        log_message(LOG_INFO, "gfx", "HDR screenshot: %s (paper white %.0f nits, peak %.0f) %s",
                    r.shot.file_name.c_str(), double(state.paper_white_nits), double(state.peak_nits),
                    format_hdr_statistics(hdr.stats).c_str());
    }
    free_buffer(*r.device, r.shot_buffer);
    r.shot_buffer = Buffer{};
    std::lock_guard<std::mutex> lock(r.shot.mutex);
    if (r.shot.pixels) *r.shot.pixels = pixels;
    if (r.shot.width) *r.shot.width = w;
    if (r.shot.height) *r.shot.height = h;
    if (!r.shot.file_name.empty())
        r.writer->push(ScreenshotJob{r.shot.file_name, std::move(pixels), w, h, std::move(hdr.heat),
                                     std::move(hdr.linear)});
    r.shot.file_name.clear();
    r.shot.pixels = nullptr;
    r.shot.width = r.shot.height = nullptr;
    r.stats.screenshots += 1;
    if (!r.shot.queued.empty()) {
        // The next file waits for the next present.
        r.shot.file_name = std::move(r.shot.queued.front());
        r.shot.queued.pop_front();
        return;
    }
    r.shot.pending.store(false, std::memory_order_release);
    r.shot.pending.notify_all();
}

} // namespace zelk::gfx
