// The replay's barriers over its state: update barriers, image layout transitions, the pass end
// before a transfer and the closing of the deferred windows.
#include "gfx/nvn/replay/barriers.h"

#include "core/metrics.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/replay/replay_state.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_notices.h"
#include "gfx/nvn/textures/texture_share.h"

namespace zelk::nvn {
namespace {

constexpr VkPipelineStageFlags2 kAll = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
constexpr VkAccessFlags2 kReadWrite = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;

GaugeCounter& img_barrier_gauge() {
    static GaugeCounter c("nvn.cnt.barriers_img");
    return c;
}

} // namespace

void update_barrier(ReplayState& rs, const char* site, uint32_t line) {
    if (!rs.frame) return;
    if (replay_settings().narrow_update_barriers && rs.tracked_barriers)
        narrow_barrier(rs.frame->cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, kAll,
                       kReadWrite, site, line);
    else
        full_barrier(rs.frame->cmd, site, line);
}

void transition_image(ReplayState& rs, VkCommandBuffer cmd, VkImage image, uint32_t old_layout,
                      uint32_t new_layout, uint32_t aspect, uint32_t base_level, uint32_t level_count,
                      uint32_t base_layer, uint32_t layer_count) {
    img_barrier_gauge().add(1);
    count(kCntImageBarriers);
    LayoutMasks m{kAll, VK_ACCESS_2_MEMORY_WRITE_BIT, kAll, kReadWrite};
    if (rs.tracked_barriers) {
        const LayoutMasks from = layout_masks(old_layout), to = layout_masks(new_layout);
        m = {from.src_stages, from.src_access, to.dst_stages, to.dst_access};
    }
    VkImageMemoryBarrier2 ib =
        gfx::vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
    ib.srcStageMask = m.src_stages;
    ib.srcAccessMask = m.src_access;
    ib.dstStageMask = m.dst_stages;
    ib.dstAccessMask = m.dst_access;
    ib.oldLayout = VkImageLayout(old_layout);
    ib.newLayout = VkImageLayout(new_layout);
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = image;
    ib.subresourceRange = {aspect, base_level, level_count, base_layer, layer_count};
    VkDependencyInfo di = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &ib;
    gfx::vk_entry_points.vkCmdPipelineBarrier2(cmd, &di);
}

void set_image_layout(ReplayState& rs, VkCommandBuffer cmd, gpu::TexGpu& g, uint32_t new_layout) {
    if (!g.image.image || g.current_layout == new_layout) return;
    transition_image(rs, cmd, g.image.image, g.current_layout, new_layout, g.aspect, 0, g.level_count, 0,
                     g.image_type == VK_IMAGE_TYPE_3D ? VK_REMAINING_ARRAY_LAYERS : g.layer_count);
    g.current_layout = new_layout;
}

void transition_texture(Texture* texture, Frame& frame, uint32_t new_layout) {
    gpu::TexGpu* g = texture ? ensure_texture_gpu(texture) : nullptr;
    if (!g || !g->image.image || g->current_layout == new_layout) return;
    set_image_layout(*frame.replay, frame.cmd, *g, new_layout);
    notify_texture_layout(texture, new_layout);
}

void end_pass_for_transfer(ReplayState& rs, const char* site, uint32_t line) {
    if (!replay_settings().narrow_transfer_pass_ends || !rs.tracked_barriers || !rs.frame) {
        end_pass(rs, false, site, line);
        return;
    }
    const bool wrote = rs.draw_wrote || pass_end_list_size() != 0;
    const uint64_t before = cmd_stamp(rs.frame->cmd);
    end_pass(rs, true, site, line);
    if (wrote && cmd_stamp(rs.frame->cmd) == before)
        narrow_barrier(rs.frame->cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                       VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT, site, line);
}

void close_pending_wm(ReplayState& rs) {
    DeferredWindow& w = rs.write_window;
    if (!w.open) return;
    w.open = false;
    if (rs.frame && rs.frame->cmd == w.cmd && cmd_stamp(w.cmd) == w.stamp)
        update_barrier(rs, "wm_close", 5721);
    w.ranges.clear();
}

void close_compute_window(ReplayState& rs) {
    DeferredWindow& w = rs.compute_window;
    if (w.open && rs.frame && rs.frame->cmd == w.cmd && cmd_stamp(w.cmd) == w.stamp) {
        // Draws that ran inside the window may have left their pass open: no barrier in there.
        if (rs.pass.open) end_pass(rs, false, "cs_close", 5095);
        if (cmd_stamp(w.cmd) == w.stamp) full_barrier(w.cmd, "cs_close", 5095);
    }
    w.reset();
}

void clear_compute_window(ReplayState& rs) {
    rs.compute_window.reset();
}

} // namespace zelk::nvn
