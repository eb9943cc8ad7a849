/*
 * Places and records the copy of a source image onto a frame's target. image_crop turns a crop in
 * texture texels into image texels, and its result can serve as the source's crop;
 * record_present_blit fits that crop into the target with present_rect, then records barriers,
 * bars and blit. Both images end in the layouts they started in, so the caller's later work need
 * not know the pass ran.
 */
#include "gfx/present/present_blit.h"

#include "gfx/present/vk_renderer.h"

#include <algorithm>
#include <cmath>

namespace zelk::gfx {

PresentRect present_rect(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h, bool keep_aspect) {
    if (!keep_aspect || src_w == 0 || src_h == 0) return {0, 0, dst_w, dst_h};
    // Compare src_w/src_h with dst_w/dst_h in integers so that equal aspects give no bars.
    const uint64_t a = static_cast<uint64_t>(src_w) * dst_h, b = static_cast<uint64_t>(dst_w) * src_h;
    PresentRect r;
    // The + src_h / 2 rounds to nearest. A 1440x1080 source on 1920x1080 gives a = 1555200 and b =
    // 2073600, so the width is 1440 and x is 240.
    if (a < b) { // narrower: bars left and right
        r.height = dst_h;
        r.width = static_cast<uint32_t>((a + src_h / 2) / src_h);
        r.x = static_cast<int32_t>((dst_w - r.width) / 2);
    } else {
        r.width = dst_w;
        r.height = a == b ? dst_h
                          : static_cast<uint32_t>((static_cast<uint64_t>(dst_w) * src_h + src_w / 2) / src_w);
        r.y = static_cast<int32_t>((dst_h - r.height) / 2);
    }
    return r;
}

PresentRect image_crop(const int32_t crop[4], float scale, uint32_t image_w, uint32_t image_h) {
    if (crop[2] <= 0 || crop[3] <= 0) return {};
    const double s = scale > 0.0f ? double(scale) : 1.0;
    // Rounds in 64 bits, so adding a scaled origin and size below cannot overflow as int32_t
    // could.
    auto at = [s](int32_t v) { return int64_t(std::llround(double(v) * s)); };
    const int64_t x0 = std::clamp<int64_t>(at(crop[0]), 0, image_w),
                  y0 = std::clamp<int64_t>(at(crop[1]), 0, image_h);
    // Clamping both edges, not the size, drops the part that hangs outside: x = -10 with width 100
    // at scale 1 shows texels 0 to 90.
    const int64_t x1 = std::clamp<int64_t>(at(crop[0]) + at(crop[2]), 0, image_w);
    const int64_t y1 = std::clamp<int64_t>(at(crop[1]) + at(crop[3]), 0, image_h);
    if (x1 <= x0 || y1 <= y0) return {};
    return {int32_t(x0), int32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)};
}

void record_present_blit(VkCommandBuffer cmd, const PresentSource& src, VkImage target, uint32_t target_w,
                         uint32_t target_h) {
    // The crop is not clipped here, so it must already lie inside the image.
    PresentRect crop = src.crop.width ? src.crop : PresentRect{0, 0, src.width, src.height};
    PresentRect dst = present_rect(crop.width, crop.height, target_w, target_h, src.keep_aspect);
    const BarrierPoint attachment{
        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
        VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT};
    const BarrierPoint transfer_dst{VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                    VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT};
    const BarrierPoint source_before{src.layout, src.stage, VK_ACCESS_2_MEMORY_WRITE_BIT};
    const BarrierPoint source_read{VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_BLIT_BIT,
                                   VK_ACCESS_2_TRANSFER_READ_BIT};
    image_barrier(cmd, target, attachment, transfer_dst);
    image_barrier(cmd, src.image, source_before, source_read);
    const bool bars = dst.width != target_w || dst.height != target_h;
    if (bars) {
        VkClearColorValue black{};
        black.float32[3] = 1.0f;
        VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vk_entry_points.vkCmdClearColorImage(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1,
                                             &range);
        // Clear and blit both write the target as transfers; without this barrier between them the
        // clear could land over the picture.
        image_barrier(cmd, target, transfer_dst, transfer_dst);
    }
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstSubresource = blit.srcSubresource;
    const int32_t top = crop.y, bottom = crop.y + static_cast<int32_t>(crop.height);
    // Swapping the source's top and bottom offsets makes the blit mirror the picture; the crop
    // still selects the same rows.
    blit.srcOffsets[0] = {crop.x, src.flip_y ? bottom : top, 0};
    blit.srcOffsets[1] = {crop.x + static_cast<int32_t>(crop.width), src.flip_y ? top : bottom, 1};
    blit.dstOffsets[0] = {dst.x, dst.y, 0};
    blit.dstOffsets[1] = {dst.x + static_cast<int32_t>(dst.width), dst.y + static_cast<int32_t>(dst.height),
                          1};
    // Compared with the crop, not the whole image, since only the crop is scaled.
    const bool same = dst.width == crop.width && dst.height == crop.height;
    vk_entry_points.vkCmdBlitImage(cmd, src.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit,
                                   same ? VK_FILTER_NEAREST : VK_FILTER_LINEAR);
    image_barrier(cmd, src.image, source_read, {src.layout, src.stage, VK_ACCESS_2_MEMORY_READ_BIT});
    image_barrier(cmd, target, transfer_dst, attachment);
}

} // namespace zelk::gfx
