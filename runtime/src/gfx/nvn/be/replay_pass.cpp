// Dynamic rendering over the bound render targets: the smallest pass the replay's clears need.
// Attachments move into their attachment layouts when the pass opens; nothing is kept open
// across a submission.
#include "gfx/nvn/be/replay_pass.h"

#include "gfx/nvn/be/barriers.h"
#include "gfx/nvn/be/draw_dynamic.h"
#include "gfx/nvn/be/replay_state.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/texture_views.h"

#include <algorithm>

namespace zelk::nvn::be {
namespace {

// Decides whether the depth attachment is also handed to Vulkan as the stencil attachment;
// depth-only formats return false.
bool has_stencil(uint32_t format) {
    return format == VK_FORMAT_D24_UNORM_S8_UINT || format == VK_FORMAT_D32_SFLOAT_S8_UINT ||
           format == VK_FORMAT_D16_UNORM_S8_UINT || format == VK_FORMAT_S8_UINT;
}

// Compares textures by pointer: slots 0 to 7 are colours and slot 8 is depth. With two colours
// bound, slots 2 to 7 must be null in the open pass too.
bool same_targets(const ReplayState& rs) {
    const OpenPass& p = rs.pass;
    if (!p.open || p.color_count != rs.color_count) return false;
    for (uint32_t i = 0; i < 8; ++i)
        if (p.textures[i] != (i < rs.color_count ? rs.colors[i].texture.get() : nullptr)) return false;
    return p.textures[8] == rs.depth.texture.get();
}

} // namespace

// Returns true when a pass over the bound targets is open, reusing the current one if it matches.
// It returns false with no frame, or when no target yields a view; in the second case the previous
// pass has already been ended.
bool ensure_pass(bool read_only_depth, bool writes_memory) {
    (void)writes_memory;
    ReplayState& rs = replay_state();
    if (!rs.frame) return false;
    // The read-only flag is part of the match because it selects the depth image's layout, which
    // is fixed once rendering begins.
    if (same_targets(rs) && rs.pass.depth_read_only == read_only_depth) return true;
    // The old pass has to end before the layout transitions in take, which Vulkan does not allow
    // inside dynamic rendering.
    end_pass(false, "ensure_pass", 1);
    close_compute_window();
    release_used_objs();

    // Built locally and stored in rs.pass only after rendering begins, so a failed attempt leaves
    // the pass marked closed.
    OpenPass p;
    VkRenderingAttachmentInfo colors[8];
    VkRenderingAttachmentInfo depth = gfx::vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    bool any = false, have_depth = false;
    uint32_t width = ~0u, height = ~0u;
    // Fills one attachment and its slot in p. An early return leaves a null imageView, which
    // Vulkan treats as an unused attachment, so the other targets keep their positions.
    auto take = [&](RenderTarget& t, uint32_t index, uint32_t layout, VkRenderingAttachmentInfo& a) {
        a = gfx::vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
        Texture* tex = t.texture.get();
        gpu::TexGpu* g = tex ? ensure_texture_gpu(tex) : nullptr;
        if (!g || !g->image.image) return;
        ViewRequest r;
        r.base_level = t.base_level;
        r.level_count = 1;
        r.base_layer = t.first_layer;
        r.layer_count = 1;
        r.depth_stencil_mode = 2;
        const VkImageView view = view_for(tex, r);
        if (!view) return;
        transition_texture(tex, *rs.frame, layout);
        a.imageView = view;
        a.imageLayout = VkImageLayout(layout);
        // Loading keeps what earlier passes drew, so rendering can be ended and reopened at any
        // point without losing the image.
        a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        p.formats[index] = g->format;
        p.textures[index] = tex;
        p.levels[index] = t.base_level;
        p.first_layers[index] = t.first_layer;
        p.samples = g->samples;
        // The render area must fit inside every attachment, so the smallest one wins. A 1280 wide
        // texture at level 2 counts as 320, and the floor of 1 covers small mips whose shift
        // reaches 0.
        width = std::min(width, std::max(1u, g->width >> t.base_level));
        height = std::min(height, std::max(1u, g->height >> t.base_level));
        any = true;
    };
    for (uint32_t i = 0; i < rs.color_count && i < 8; ++i) take(rs.colors[i], i, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, colors[i]);
    // The array starts uninitialised, so the slots beyond the bound colours get valid empty
    // structs.
    for (uint32_t i = rs.color_count; i < 8; ++i) {
        colors[i] = gfx::vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    }
    if (rs.depth.texture) {
        take(rs.depth, 8, read_only_depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                          : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, depth);
        have_depth = depth.imageView != VK_NULL_HANDLE;
    }
    if (!any) return false;
    p.open = true;
    p.color_count = rs.color_count;
    p.depth_has_stencil = have_depth && has_stencil(p.formats[8]);
    p.depth_read_only = read_only_depth;
    p.width = width;
    p.height = height;
    p.layers = 1;
    // Recorded even if take found no view for the depth target, so that same_targets still matches
    // on the next call instead of reopening the pass.
    p.textures[8] = rs.depth.texture.get();

    VkRenderingInfo ri = gfx::vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    ri.renderArea = {{0, 0}, {width, height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = rs.color_count;
    ri.pColorAttachments = colors;
    if (have_depth) {
        ri.pDepthAttachment = &depth;
        // Depth and stencil share one attachment struct, and so the same view, layout and load and
        // store operations.
        if (p.depth_has_stencil) ri.pStencilAttachment = &depth;
    }
    gfx::vk_entry_points.vkCmdBeginRendering(rs.frame->cmd, &ri);
    rs.pass = p;
    count(kCntPasses);
    return true;
}

// May be called with no pass open: it then still ends feedback capture and does the two resets at
// the bottom. site and line only label the count of pass ends.
void end_pass(bool narrow, const char* site, uint32_t line) {
    ReplayState& rs = replay_state();
    // Rendering may not end while feedback captures; the resume flag continues the capture.
    end_xfb();
    if (rs.pass.open && rs.frame) {
        gfx::vk_entry_points.vkCmdEndRendering(rs.frame->cmd);
        reason_table(kPassEnds).count(site, line);
        // What the pass's draws read from pools (vertices, indices, indirect arguments, shader
        // bindings) may be written next by a copy or a fill: those wait for the reads.
        if (take_draw_reads())
            narrow_barrier(rs.frame->cmd,
                           VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT | VK_PIPELINE_STAGE_2_VERTEX_INPUT_BIT |
                               VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
                               VK_PIPELINE_STAGE_2_PRE_RASTERIZATION_SHADERS_BIT,
                           0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, "end_pass draw reads", 0);
        // Clears the open flag and the texture pointers, so the next ensure_pass cannot match and
        // begins a new pass.
        rs.pass = OpenPass{};
        if (rs.census_active) ++rs.census_passes;
    } else if (!narrow) {
        // No pass-end work is kept pending by this pass: nothing to order.
    }
    rs.draw_wrote = false;
    rs.bound_state_flags = kBoundAll;
}

uint64_t pass_end_list_size() { return 0; }
void release_used_objs() {}

} // namespace zelk::nvn::be
