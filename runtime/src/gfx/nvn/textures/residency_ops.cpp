/*
 * Replaces the Vulkan image behind a single texture while the frame is being recorded. Eligibility
 * checks look at the texture and its image record; the worker then describes an image with some
 * top levels left out, records a GPU copy into it, and switches the record over while the old
 * image and views wait for destruction. Demotion and the plain move share that path and differ in
 * how many levels they drop, while the defragmentation move binds the new image to memory the
 * caller picked. Restoring copies nothing back: it creates a full image and has its content filled
 * in anew.
 */
#include "gfx/nvn/textures/residency_ops.h"

#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/defrag_driver.h"
#include "gfx/nvn/textures/residency_settings.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_barriers.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_image.h"
#include "gfx/nvn/textures/texture_notices.h"
#include "gfx/vulkan/vk_allocator.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_gauges.h"

#include <algorithm>
#include <vector>

namespace zelk::nvn {
namespace {

constexpr uint32_t kSampledUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
constexpr uint32_t kWrittenUsage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                   VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;

// What demotion and moves both ask of the image record and of the texture.
bool common_conditions(const Texture& t, const gpu::TexGpu* g) {
    // The image and its views are about to be swapped, so a record with a second holder is
    // refused. A null record is accepted here and simply fails.
    if (!g || g->no_image || !g->image.image || g->refs != 1 || g->float16_override || g->depth_or_stencil)
        return false;
    // A nonzero demoted_at_ms marks an image that already lost levels, so it is neither demoted
    // twice nor moved before it is restored.
    if (!g->content_valid || g->every_frame || g->presented || g->render_scale != 1.0f || g->demoted_at_ms)
        return false;
    // The copy handles depth 1 only and leaves the new image in the shader-read layout, so the old
    // one has to be 2D and in that same layout.
    if (g->image_type != VK_IMAGE_TYPE_2D || g->current_layout != VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)
        return false;
    // Both transfer bits are needed: the old image is the copy's source, and the new one inherits
    // this usage and is its destination.
    if ((g->usage & kSampledUsage) != kSampledUsage) return false;
    if (!t.host_address || t.host_backed || t.display || t.virtual_pool || g->samples > 1) return false;
    if (t.dirty.load(std::memory_order_relaxed) || t.finalized.load(std::memory_order_relaxed)) return false;
    // Refused while the mark belongs to the current write generation: at generation 5 a mark of
    // 0x80000005 refuses, while one left from generation 4 passes.
    return t.standin_mark.load(std::memory_order_relaxed) !=
           (t.write_generation.load(std::memory_order_relaxed) | 0x80000000u);
}

// Covers every level and layer, with a full stall on both sides. Coming from the undefined layout
// there is no earlier write to make available, hence the empty source access mask.
void image_barrier(VkCommandBuffer cmd, VkImage image, uint32_t aspect, uint32_t old_layout,
                   uint32_t new_layout) {
    auto b = gfx::vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = old_layout == VK_IMAGE_LAYOUT_UNDEFINED ? 0 : VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = VkImageLayout(old_layout);
    b.newLayout = VkImageLayout(new_layout);
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    auto dep = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    gfx::vk_entry_points.vkCmdPipelineBarrier2(cmd, &dep);
}

// The request of the image with its top `drop` levels left out.
gfx::ImageDesc request_without(const gpu::TexGpu& g, uint32_t drop) {
    gfx::ImageDesc req;
    req.type = VkImageType(g.image_type);
    req.format = VkFormat(g.format);
    // A 1024x2 image without its top two levels becomes 256x1: the shift alone would give height
    // 0, which Vulkan does not accept.
    req.width = std::max(g.width >> drop, 1u);
    req.height = std::max(g.height >> drop, 1u);
    req.depth = 1;
    // drop must stay below level_count or this unsigned subtraction wraps; levels_to_drop
    // guarantees that for images that have levels.
    req.levels = g.level_count - drop;
    req.layers = g.layer_count;
    req.samples = VkSampleCountFlagBits(std::max(g.samples, 1u));
    req.usage = g.usage;
    req.flags = g.create_flags;
    req.name = "nvn texture";
    // Only a single-sampled image used for nothing but transfers and sampling is requested as
    // movable.
    req.movable = g.samples < 2 && !(g.usage & ~uint32_t(kSampledUsage | VK_IMAGE_USAGE_SAMPLED_BIT));
    return req;
}

// Records the copy of levels [drop, levels) into `fresh` (left in the shader-read layout).
void record_copy(Frame& frame, const gpu::TexGpu& g, VkImage fresh, uint32_t drop) {
    // Vulkan forbids image copies inside a render pass, so an open one is ended first.
    end_pass_for_texture_copy(*frame.replay, "texture residency copy", __LINE__);
    // The old image stays in the transfer-source layout afterwards, which is fine because both
    // callers take it off the record.
    image_barrier(frame.cmd, g.image.image, g.aspect, g.current_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    image_barrier(frame.cmd, fresh, g.aspect, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    std::vector<VkImageCopy> regions(g.level_count - drop);
    for (uint32_t j = 0; j < regions.size(); ++j) {
        VkImageCopy& r = regions[j];
        r = {};
        // Source level drop + j lands in level j: with 10 levels and drop 2 there are 8 regions,
        // the first from level 2 to level 0. The shifted extent is valid on both sides because the
        // new image has the same shape from that level down.
        r.srcSubresource = {g.aspect, drop + j, 0, g.layer_count};
        r.dstSubresource = {g.aspect, j, 0, g.layer_count};
        r.extent = {std::max(g.width >> (drop + j), 1u), std::max(g.height >> (drop + j), 1u), 1};
    }
    gfx::vk_entry_points.vkCmdCopyImage(frame.cmd, g.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, fresh,
                                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(regions.size()),
                                        regions.data());
    image_barrier(frame.cmd, fresh, g.aspect, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

// The image's views (the default one too), taken off the record with its view cache.
std::vector<VkImageView> take_views(gpu::TexGpu& g) {
    // These handles still refer to the old image, and the caller now owns them and must see to
    // their destruction once the GPU is done.
    std::vector<VkImageView> views;
    for (auto& [key, view] : g.views)
        views.push_back(view);
    if (g.image.view) views.push_back(g.image.view);
    g.image.view = VK_NULL_HANDLE;
    g.views.clear();
    // The last-lookup shortcut has to be cleared along with the cache, or it could still hand out
    // a view of the old image.
    g.last_view = VK_NULL_HANDLE;
    g.last_key = {};
    return views;
}

// Call it once the record holds the new image, so that the change notice goes out with image,
// shape and layout already in agreement.
void installed(Texture& t, gpu::TexGpu& g, const gfx::ImageDesc& req) {
    g.width = req.width;
    g.height = req.height;
    g.level_count = req.levels;
    g.current_layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    notify_texture_changed(&t);
}

// Copies levels [drop, levels) of the image into a new image of that shape, installs it and
// retires the old image with its views after the frame. False (nothing changed) when the new
// image is refused.
bool copy_into_new_image(Texture& t, gpu::TexGpu& g, Frame& frame, uint32_t drop) {
    gfx::Device* dev = g.device;
    if (!dev || !frame.cmd) return false;
    const gfx::ImageDesc req = request_without(g, drop);
    gfx::Image fresh;
    // Allocation comes before any recording or change to the record, so a refusal leaves the
    // texture as it was.
    if (gfx::alloc_image(*dev, req, fresh) != VK_SUCCESS) return false;
    gfx::set_image_owner(fresh, &g);
    record_copy(frame, g, fresh.image, drop);
    // Views come off before the image is copied into `old`: the default view is then null in that
    // copy and is destroyed once, through the list.
    std::vector<VkImageView> views = take_views(g);
    gfx::Image old = g.image;
    // The recorded copy still reads the old image, so nothing may be destroyed here. Everything is
    // captured by value because the record moves on to the new image right after.
    defer_retire([dev, old, views]() mutable {
        for (VkImageView v : views) {
            gfx::vk_entry_points.vkDestroyImageView(dev->device, v, nullptr);
            gfx::vk_image_views_gauge().sub(1);
        }
        gfx::free_image(*dev, old);
    });
    g.image = fresh;
    installed(t, g, req);
    return true;
}

} // namespace

// This stamp is what the demotion pass measures idleness from, and a stamp later than
// demoted_at_ms is what asks for a restore.
void stamp_texture_use(gpu::TexGpu& gpu) {
    gpu.last_use_ms.store(now_ms(), std::memory_order_relaxed);
}

// With 2048x1024, 12 levels and dim 256 the larger side goes 2048, 1024, 512, 256, so 3 levels are
// dropped. With only 2 levels it stops at 1, as one level must remain.
uint32_t levels_to_drop(uint32_t width, uint32_t height, uint32_t levels, uint32_t dim) {
    uint32_t i = 0;
    while (i + 1 < levels && std::max({width >> i, height >> i, 1u}) > dim)
        ++i;
    return i;
}

// GPU-written images are refused because the dropped levels are not kept for a restore. Two levels
// or more and a side above dim ensure that levels_to_drop finds at least one level to drop.
bool can_demote(const Texture& t, const gpu::TexGpu* g) {
    if (!common_conditions(t, g) || g->gpu_written) return false;
    if (g->level_count < 2 || g->byte_size < 262144) return false;
    return std::max(g->width, g->height) > residency_settings().dim;
}

// A move keeps all levels, so gpu_written does not matter here; what rules an image out is usage
// that lets the GPU write to it as storage or attachment.
bool can_move(const Texture& t, const gpu::TexGpu* g) {
    return common_conditions(t, g) && g->usage_chosen && !(g->usage & kWrittenUsage);
}

// Does not test can_demote itself, so the caller has to do that first.
uint64_t tex_demote(Texture& t, gpu::TexGpu& g, Frame& frame) {
    // Must be worked out before the copy, which overwrites the record's width, height and level
    // count.
    const uint32_t drop = levels_to_drop(g.width, g.height, g.level_count, residency_settings().dim);
    if (drop == 0 || !copy_into_new_image(t, g, frame, drop)) return 0;
    const uint64_t old_size = g.byte_size;
    g.dropped_levels += drop;
    // Each dropped level halves both sides and so quarters the size: 4 MiB with drop 2 is booked
    // as 256 KiB, and 3.75 MiB is reported as given back. This is an estimate, not the allocator's
    // figure.
    g.byte_size = std::max<uint64_t>(old_size >> (2 * drop), 1);
    g.source_size >>= 2 * drop;
    g.demoted_at_ms = now_ms();
    return old_size - g.byte_size;
}

uint64_t tex_move(Texture& t, gpu::TexGpu& g, Frame& frame) {
    if (!can_move(t, &g) || !copy_into_new_image(t, g, frame, 0)) return 0;
    return std::max<uint64_t>(g.byte_size, 1);
}

bool defrag_move_texture(Texture& t, gpu::TexGpu& g, Frame& frame, DefragMove& move,
                         DefragPendingObjects& pending) {
    gfx::Device* dev = g.device;
    if (!dev || !frame.cmd || !can_move(t, &g) || !move.destination) return false;
    gfx::AllocationInfo place;
    // The destination is an allocation the defragmentation pass already made; the new image is
    // bound to its memory and offset instead of getting an allocation of its own.
    dev->allocator->get_allocation_info(move.destination, &place);
    const gfx::ImageDesc req = request_without(g, 0);
    VkImage fresh = VK_NULL_HANDLE;
    if (gfx::create_image_at(*dev, req, place.device_memory, place.offset, &fresh) != VK_SUCCESS)
        return false;
    record_copy(frame, g, fresh, 0);
    // The old handles go to the pass's lists instead of defer_retire, and only after the new image
    // was created, so a failure leaves both lists untouched.
    pending.images.push_back(g.image.image);
    for (VkImageView v : take_views(g))
        pending.views.push_back(v);
    // The allocation record stays: once the pass ends it describes the destination place.
    g.image.image = fresh;
    installed(t, g, req);
    return true;
}

bool restore_texture(Texture& t, Frame& frame) {
    gpu::TexGpu* demoted = t.gpu;
    if (!demoted || demoted->refs != 1) return false;
    // The demoted record is set aside while a full-scale one is made, and put back if that fails.
    t.gpu = nullptr;
    gpu::TexGpu* whole = gpu::create_image(t, 1.0f, true);
    if (!whole || whole->no_image) {
        t.gpu = demoted;
        // A record that came without an image is destroyed and taken off the image-less count,
        // since the texture carries on with its demoted image.
        if (whole) {
            gpu::destroy_texture_gpu(whole);
            count_texture_without_image(-1);
        }
        return false;
    }
    // Keeps the real time of last use, so that the new record's idle time is counted from there.
    whole->last_use_ms.store(demoted->last_use_ms.load(std::memory_order_relaxed), std::memory_order_relaxed);
    ensure_texture_content(&t, frame);
    notify_texture_changed(&t);
    gpu::destroy_texture_gpu(demoted);
    const uint32_t now = now_ms();
    // Zero means never restored to the demotion pass, so a clock reading of 0 is stored as 1.
    whole->restored_at_ms = now ? now : 1;
    return true;
}

} // namespace zelk::nvn
