/*
 * Holds one process-wide scale, decides for a given texture whether it applies, and swaps a
 * texture's Vulkan image for one of another size. The settled scale lives behind a mutex and stays
 * fixed until reset_render_scale() clears it. tex_rescale() allocates the new image first, records
 * a blit into the frame's command buffer when the content can be carried over, and only then
 * retires the old image and rewrites the TexGpu record. Textures that share that record therefore
 * change size together.
 */
#include "gfx/nvn/textures/texture_rescale.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_barriers.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_image.h"
#include "gfx/nvn/textures/texture_notices.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/vulkan/vk_device.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

namespace zelk::nvn {
namespace {

// The mutex guards value alone; play_percent is atomic, so it can be stored without the lock. A
// percent stored after value has settled has no effect until reset_render_scale().
struct ScaleState {
    std::mutex mutex;
    float value = 0; // 0 until settled
    std::atomic<int32_t> play_percent{0};
};
ScaleState& scale_state() {
    static ScaleState s;
    return s;
}

// The bounds are VkFormat numbers: the run from BC1 (131) through ETC2 and EAC up to ASTC 12x12
// (184).
bool block_compressed(uint32_t f) {
    return f >= 131 && f <= 184;
}
// v & (v - 1) clears the lowest set bit: 64 & 63 is 0, while 96 & 95 leaves 64. The v > 0 test
// keeps out 0, which would pass the bit test.
bool power_of_two(int32_t v) {
    return v > 0 && (v & (v - 1)) == 0;
}

// UNDEFINED as the old layout discards the content, which is fine for an image nothing has written
// yet, and for the same reason there is no source stage to wait for.
void new_image_to_transfer_dst(VkCommandBuffer cmd, const gfx::Image& image, const gpu::TexGpu& g) {
    VkImageMemoryBarrier2 ib =
        gfx::vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
    ib.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
    ib.dstStageMask = VK_PIPELINE_STAGE_2_BLIT_BIT;
    ib.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = image.image;
    ib.subresourceRange = {g.aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    VkDependencyInfo di = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &ib;
    gfx::vk_entry_points.vkCmdPipelineBarrier2(cmd, &di);
}

// False means that the remade image starts without content, not that the remake fails. The new
// image gets the same format and usage as the old one, so this one record must allow both the
// source and the destination role.
bool blit_keeps_content(gfx::Device& dev, const gpu::TexGpu& g) {
    if (g.current_layout == VK_IMAGE_LAYOUT_UNDEFINED || g.samples != 1) return false;
    constexpr uint32_t kUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if ((g.usage & kUsage) != kUsage) return false;
    VkFormatProperties fp{};
    gfx::vk_entry_points.vkGetPhysicalDeviceFormatProperties(dev.physical_device, VkFormat(g.format), &fp);
    constexpr VkFormatFeatureFlags kBlit = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    return (fp.optimalTilingFeatures & kBlit) == kBlit;
}

// One region per level of the new image, each from the old level's extent to the new one's.
void blit_levels(VkCommandBuffer cmd, const gpu::TexGpu& g, VkImage from, uint32_t ow, uint32_t oh,
                 VkImage to, uint32_t nw, uint32_t nh) {
    std::vector<VkImageBlit> regions(g.level_count);
    const uint32_t layers = g.image_type == VK_IMAGE_TYPE_3D ? 1 : g.layer_count;
    for (uint32_t i = 0; i < g.level_count; ++i) {
        VkImageBlit& r = regions[i];
        r.srcSubresource = r.dstSubresource = {g.aspect, i, 0, layers};
        // The max keeps the smallest levels at one texel once the shift reaches 0. From 1280x720
        // to 1920x1080, level 3 goes from 160x90 to 240x135.
        r.srcOffsets[1] = {int32_t(std::max(1u, ow >> i)), int32_t(std::max(1u, oh >> i)), 1};
        r.dstOffsets[1] = {int32_t(std::max(1u, nw >> i)), int32_t(std::max(1u, nh >> i)), 1};
    }
    // Vulkan allows only the nearest filter when blitting depth or stencil.
    gfx::vk_entry_points.vkCmdBlitImage(
        cmd, from, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, to, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
        uint32_t(regions.size()), regions.data(), g.depth_or_stencil ? VK_FILTER_NEAREST : VK_FILTER_LINEAR);
}

} // namespace

float settle_render_scale(double v) {
    // Written as a negation so that NaN also ends up at 1.
    if (!(v > 0)) return 1.0f;
    if (v > 4) return 4.0f;
    // Steps of 1/1080 give a 1080-row target a whole number of rows: 0.333 becomes 360/1080. A
    // value such as 0.995 rounds to 1075/1080, which is within 0.01 of 1 and so becomes exactly 1,
    // the value callers compare against.
    const double s = std::round(std::max(0.25, v) * 1080.0) / 1080.0; // halves away from zero
    return std::fabs(s - 1.0) < 0.01 ? 1.0f : float(s);
}

// A non-empty config text wins over the play settings, even when it is not a number.
float render_scale() {
    ScaleState& st = scale_state();
    std::lock_guard lock(st.mutex);
    if (st.value > 0) return st.value;
    const std::string text = get_string("gfx", "render_scale", "");
    double v = 0;
    const char* source = "[gfx] render_scale";
    if (!text.empty()) {
        v = std::strtod(text.c_str(), nullptr); // text that is no number reads 0, which settles at 1
    } else {
        const int32_t percent = st.play_percent.load(std::memory_order_relaxed);
        // Returns without storing, so a percent that arrives later can still settle the scale.
        if (percent <= 0) return 1.0f; // automatic: not known yet
        v = percent / 100.0;
        source = "play settings";
    }
    st.value = settle_render_scale(v);
    log_message(LOG_INFO, "nvn.tex", "render scale %.3f (%s)", double(st.value), source);
    return st.value;
}

void set_play_render_scale(int32_t percent) {
    scale_state().play_percent.store(percent, std::memory_order_relaxed);
}

void reset_render_scale() {
    ScaleState& st = scale_state();
    std::lock_guard lock(st.mutex);
    st.value = 0;
}

// Every condition must hold for the scale to apply: a 1920x1080 target gets it, while a 1024x1024
// one stays at 1.
float rt_scale_for(Texture* texture) {
    const float s = render_scale();
    if (!texture || s == 1.0f) return 1.0f;
    const NvnFormatInfo* row = texture->format_row;
    const TextureDesc& d = texture->desc;
    const bool plain_format = row && !row->compressed && row->block_width == 1 && row->block_height == 1;
    const bool target_ok = d.target == 1 || (d.target >= 4 && d.target <= 7);
    const bool layout_ok = !(d.flags & 0x02) && !(d.flags & 0x10);
    const bool size_ok = d.width >= 32 && d.height >= 32;
    const bool square_pow2 = power_of_two(d.width) && d.width == d.height;
    return plain_format && target_ok && layout_ok && size_ok && !square_pow2 ? s : 1.0f;
}

bool tex_rescale(Texture* texture, Frame& frame, float s, const char* reason) {
    // A texture without an image gets one at scale 1 here first, which is then remade below.
    gpu::TexGpu* g = texture ? ensure_texture_gpu(texture) : nullptr;
    if (!g || g->no_image || !g->image.image || g->render_scale == s) return false;
    gfx::Device* dev = g->device ? g->device : gpu_device();
    if (!dev) return false;
    // Only leaving native scale is refused; going back to 1 stays possible for these images.
    if (s != 1.0f && (g->native_pin || g->transcoded || block_compressed(g->format))) return false;
    gpu::ImageShape shape = gpu::image_shape_for(*texture);
    if (s != 1.0f) {
        // Scaling starts from the texture's own shape and not from g->width, so rounding does not
        // add up over repeated remakes.
        shape.width = uint32_t(std::lroundf(float(shape.width) * s));
        shape.height = uint32_t(std::lroundf(float(shape.height) * s));
    }
    gfx::ImageDesc req;
    req.type = shape.type;
    req.format = VkFormat(g->format);
    req.width = std::max(1u, shape.width);
    req.height = std::max(1u, shape.height);
    req.depth = shape.depth;
    req.levels = g->level_count;
    req.layers = g->layer_count;
    req.samples = VkSampleCountFlagBits(g->samples);
    req.usage = g->usage;
    req.flags = g->create_flags;
    req.name = "nvn texture";
    gfx::Image image;
    std::string why;
    // Nothing in the record has changed yet, so on failure the old image simply stays in use.
    if (gfx::alloc_image(*dev, req, image, &why) != VK_SUCCESS) {
        log_message(LOG_WARN, "nvn.tex", "texture %u: cannot remake it at %ux%u (%s): it keeps scale %.3f",
                    texture->id, req.width, req.height, why.c_str(), double(g->render_scale));
        if (s == 1.0f) g->native_pin = 1;
        return false;
    }
    static std::atomic<uint32_t> remakes{0};
    if (remakes.fetch_add(1) < 60)
        log_message(LOG_INFO, "nvn.tex", "texture %u: %s %dx%d now rendered at %ux%u (%s)", texture->id,
                    texture->format_row ? texture->format_row->name : "?", texture->desc.width,
                    texture->desc.height, req.width, req.height, reason);
    // Stays UNDEFINED when no blit is recorded, which tells later transitions that there is no
    // content to keep.
    uint32_t layout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (blit_keeps_content(*dev, *g)) {
        transition_texture(texture, frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        new_image_to_transfer_dst(frame.cmd, image, *g);
        blit_levels(frame.cmd, *g, g->image.image, g->width, g->height, image.image, req.width, req.height);
        layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    }
    if (g->presented) {
        // This waits for work already submitted; the blit above is still only recorded in
        // frame.cmd.
        gfx::wait_idle(*dev);
        g->presented = 0;
    }
    // Must run while the record still holds the old image, because the assignments below overwrite
    // it.
    gpu::retire_image(*g); // after the recorded work, views and view cache with it
    g->device = dev;
    g->image = image;
    g->width = req.width;
    g->height = req.height;
    g->depth = req.depth;
    g->current_layout = layout;
    g->render_scale = s;
    g->byte_size = gpu::image_bytes(*g, texture->format_row);
    if (s == 1.0f) g->native_pin = 1;
    gfx::set_image_owner(g->image, g);
    notify_texture_changed(texture);
    return true;
}

} // namespace zelk::nvn
