/*
 * Chooses which render target holds the scene without the user interface, and copies it for frame
 * generation. The verdict works only on the facts it is given, and the caller passes in the rank
 * and id of what it has captured so far, so one frame's candidates can be judged one after
 * another. The copy is a separate step that records into the caller's command buffer. Counters of
 * the outcomes are logged and cleared every 600 feed frames.
 */
#include "gfx/upscale/hudless.h"

#include "core/log.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

namespace zelk::gfx::upscale {
namespace {
#define VK (gfx::vk_entry_points)

// A zero second size means there is nothing to compare with, so it matches nothing, not even
// another zero.
bool same_size(uint32_t w, uint32_t h, uint32_t w2, uint32_t h2) {
    return w2 && h2 && w == w2 && h == h2;
}

} // namespace

// Ranks are 2 for an offscreen target, 3 for a window texture and 4 for the target a present
// already accepted; 0 as `current_rank` means nothing is captured yet. `candidate` says the target
// qualifies, `take` that it should replace the current capture.
HudlessVerdict judge_hudless(const HudlessFrame& f, const HudlessCandidate& c, int32_t current_rank,
                             uint32_t captured_id) {
    HudlessVerdict v;
    if (!c.blends) {
        v.reason = "the draw does not blend into it";
        return v;
    }
    const bool evaluated = same_size(c.width, c.height, f.evaluated_width, f.evaluated_height);
    const bool region = same_size(c.width, c.height, f.region_width, f.region_height);
    if (c.is_window_texture) {
        // One dimension too small is enough to reject it, as the presented region could not be cut
        // from it.
        if (c.width < f.region_width || c.height < f.region_height) {
            v.reason = "a window texture smaller than the region presented";
            return v;
        }
        v.rank = 3;
        v.reason =
            evaluated ? "the window texture itself, of the evaluated picture's size"
            : region
                ? "the window texture itself, of the region presented's size"
                : "the window texture itself, larger than the evaluated picture (a crop of it is presented)";
    } else {
        // Lets differing NVN formats pass when the table gives both the Vulkan format the target
        // really has, so neither the target nor the window texture rests on a substituted format.
        const bool table_match = c.vk_format == c.table_vk_format && c.vk_format == f.window_table_vk_format;
        // The first failed test gives the reason, and an empty reason afterwards means that all of
        // them passed.
        if (!c.plain_write_after)
            v.reason = "no draw without blending wrote it after the evaluation";
        else if (!f.window_presented)
            v.reason = "no window texture has been presented yet";
        else if (c.vk_format != f.window_vk_format)
            v.reason = "its Vulkan format is not the window texture's";
        else if (c.nvn_format != f.window_nvn_format && !table_match)
            v.reason = "its NVN format is not the window texture's (the images hold promoted or fallback "
                       "formats, so the "
                       "Vulkan format alone does not say what a target is)";
        else if (!evaluated && !region)
            v.reason = "its size is neither the evaluated picture's nor the region presented's";
        if (!v.reason.empty()) return v;
        v.rank = 2;
        v.reason = evaluated ? "an offscreen target of the evaluated picture's size"
                             : "an offscreen target of the region presented's size";
    }
    v.candidate = true;
    // Comes after the tests above, so an accepted target still has to qualify in each frame. An
    // `accepted_target` of 0 means none.
    if (f.accepted_target && c.id == f.accepted_target) {
        v.rank = 4;
        v.reason = "the target a present already accepted as the capture";
    }
    if (current_rank == 0) {
        v.take = true;
        v.decision = "the frame's first candidate";
    } else if (current_rank < v.rank) {
        v.take = true;
        v.decision = "it outranks the target captured earlier";
    } else if (current_rank == v.rank && captured_id != f.accepted_target && captured_id != c.id) {
        v.take = true;
        v.decision = "it is the later of two candidates of the same rank (the frame's final blended draw)";
    } else {
        v.decision = "the target captured earlier stays";
    }
    return v;
}

// An image copy moves the texels' bits without conversion, so the UNORM twin holds the same
// encoded values as the sRGB source. Other formats pass through unchanged.
uint32_t hudless_copy_format(uint32_t f) {
    switch (f) {
    case VK_FORMAT_R8G8B8A8_SRGB:
        return VK_FORMAT_R8G8B8A8_UNORM;
    case VK_FORMAT_B8G8R8A8_SRGB:
        return VK_FORMAT_B8G8R8A8_UNORM;
    case VK_FORMAT_A8B8G8R8_SRGB_PACK32:
        return VK_FORMAT_A8B8G8R8_UNORM_PACK32;
    default:
        return f;
    }
}

bool ensure_fg_image(gfx::Device& d, Img& img, uint32_t w, uint32_t h, uint32_t format, uint32_t usage,
                     const char* name) {
    return ensure_kept_image(d, img, w, h, format, usage, name, true);
}

// The source must already be in TRANSFER_SRC_OPTIMAL and is left there. The copy ends in GENERAL,
// ready for any later stage. If the image cannot be made, false is returned before anything is
// recorded.
bool copy_hudless(gfx::Device& d, VkCommandBuffer cmd, VkImage source, uint32_t w, uint32_t h,
                  uint32_t format, Img& copy) {
    constexpr uint32_t kUsage =
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (!ensure_fg_image(d, copy, w, h, hudless_copy_format(format), kUsage, "framegen hudless copy"))
        return false;
    // A copy that has not been used yet starts from UNDEFINED; its old contents do not matter,
    // since the whole area is overwritten.
    gfx::image_barrier(
        cmd, copy.image.image,
        {copy.general ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_UNDEFINED,
         VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT},
        {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT});
    VkImageCopy c{};
    c.srcSubresource = c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.extent = {w, h, 1};
    VK.vkCmdCopyImage(cmd, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, copy.image.image,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    gfx::image_barrier(
        cmd, copy.image.image,
        {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT},
        {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
         VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT});
    // Remembers the layout for the next call's first barrier. It is set when the commands are
    // recorded, so they have to be submitted in the order they were recorded.
    copy.general = true;
    return true;
}

HudlessCounts& hudless_counts() {
    static HudlessCounts c;
    return c;
}

void log_hudless_statistics(uint64_t feed_frames) {
    // Zero is tested on its own because 0 % 600 is also 0 and would log empty counts at the start.
    if (feed_frames == 0 || feed_frames % 600 != 0) return;
    HudlessCounts& c = hudless_counts();
    log_message(LOG_INFO, "framegen",
                "HUD-less colour: %llu of the frames with a scene had a capture passed to frame generation "
                "(the selection "
                "accepted it, which does not prove it holds no UI), %llu had no UI composite after the "
                "scene, %llu composited "
                "one that was not shown, %llu targets were rejected at selection",
                static_cast<unsigned long long>(c.passed), static_cast<unsigned long long>(c.no_composite),
                static_cast<unsigned long long>(c.composite_not_shown),
                static_cast<unsigned long long>(c.rejected));
    // Cleared after logging, so each message covers only the frames since the one before.
    c = HudlessCounts{};
}

} // namespace zelk::gfx::upscale
