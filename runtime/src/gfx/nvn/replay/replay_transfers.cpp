// Clears and copies: attachment clears inside the pass over the bound targets, texture clears,
// buffer fills, buffer and texture copies, blits and resolves, each ordered by its barrier.
#include "core/log.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/memory/pending_buffer_ops.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/passes/mask_clear.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/replay/replay_utils.h"
#include "gfx/nvn/replay/trace/replay_trace.h"
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/residency_ops.h"
#include "gfx/nvn/textures/sparse_image.h"
#include "gfx/nvn/textures/staging_slice.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_barriers.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/texture_views.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace zelk::nvn {
namespace {

auto& vk() {
    return gfx::vk_entry_points;
}

// Gives the area a clear covers in pass pixels: the whole pass without a scissor, else scissor 0
// scaled by the pass and cut to its bounds. The clear commands here use this one rectangle, so
// draw, attachment clear and trace agree. The size can come out as zero, which clear_attachment
// checks for.
VkRect2D clear_rect(const ReplayState& rs) {
    const OpenPass& p = rs.pass;
    if (!rs.scissor_count) return {{0, 0}, {p.width, p.height}};
    const int32_t* s = rs.scissors[0];
    // Far edges are summed as doubles, so a large offset plus a large size cannot overflow a
    // 32-bit integer.
    double x0 = s[0], y0 = s[1], x1 = double(s[0]) + s[2], y1 = double(s[1]) + s[3];
    // Scaling rounds outwards so that partly covered pixels are cleared too: at 1.5, x 10 and
    // width 21 become 15 to 47. The 0.001 absorbs float error: at a scale of 2/3 the edge 30 gives
    // 20.0000006, which a bare ceil would turn into 21.
    if (p.scale != 1.0f) {
        x0 = std::floor(x0 * p.scale + 0.001);
        y0 = std::floor(y0 * p.scale + 0.001);
        x1 = std::ceil(x1 * p.scale - 0.001);
        y1 = std::ceil(y1 * p.scale - 0.001);
    }
    // The near edge is raised to 0 after the far edge was computed, so a scissor at -5 with width
    // 20 covers 0 to 15, not 0 to 20.
    x0 = std::max(x0, 0.0);
    y0 = std::max(y0, 0.0);
    // A scissor wholly outside the pass gives a negative difference here, which the clamp turns
    // into 0 before the cast to unsigned.
    const double w = std::clamp(std::min(x1, double(p.width)) - x0, 0.0, double(p.width));
    const double h = std::clamp(std::min(y1, double(p.height)) - y0, 0.0, double(p.height));
    return {{int32_t(x0), int32_t(y0)}, {uint32_t(w), uint32_t(h)}};
}

// Needs an open pass, since vkCmdClearAttachments is valid only inside one; it clears every layer
// of the pass. Vulkan forbids a rectangle of zero width or height, so an empty one records
// nothing, though the clear is still counted.
void clear_attachment(ReplayState& rs, const VkClearAttachment& a) {
    VkClearRect r{clear_rect(rs), 0, rs.pass.layers};
    if (r.rect.extent.width && r.rect.extent.height) vk().vkCmdClearAttachments(rs.frame->cmd, 1, &a, 1, &r);
    count(kCntClears);
}

// Makes the GPU side on demand. A null texture gives null, so the commands test the result, and
// then the image handle, before they record anything.
gpu::TexGpu* gpu_of(Texture* t) {
    return t ? ensure_texture_gpu(t) : nullptr;
}

// The masked-clear pipelines, made once per back end (a failure is remembered).
bool mask_clear_ready() {
    static gfx::Device* tried = nullptr;
    static bool ok = false;
    gfx::Device* d = gpu_device();
    // A changed device pointer triggers one new attempt, and success or failure then holds for as
    // long as the pointer stays the same. With no device the answer is false and mask_clear_init
    // is not called.
    if (d != tried) {
        tried = d;
        ok = d && mask_clear_init(d);
    }
    return ok;
}

// Describes the open pass to the clear draws, whose pipelines must match the attachment formats
// and sample count of the pass they are recorded in. Call it after ensure_pass, which settles
// these values.
ClearTargets clear_targets(const ReplayState& rs) {
    ClearTargets t;
    t.color_count = rs.pass.color_count;
    // Slots 0 to 7 of the pass formats are the colour targets and slot 8 is depth.
    for (uint32_t i = 0; i < 8; ++i)
        t.color_formats[i] = rs.pass.formats[i];
    t.depth_format = rs.pass.formats[8];
    // Depth and stencil share one format, so the stencil format is either that same value or 0 for
    // a format without stencil.
    t.stencil_format = rs.pass.depth_has_stencil ? rs.pass.formats[8] : 0;
    t.samples = rs.pass.samples;
    return t;
}

// The image level a view's level names, or -1 when the level is stored without.
int32_t image_level(const gpu::TexGpu& g, int32_t level, const char* warning) {
    // With 2 dropped levels, level 3 is image level 1, while level 1 warns and gives -1. A
    // negative level turns into a huge unsigned value, passes this test and comes out negative
    // below, so callers that skip results under 0 skip it as well.
    if (uint32_t(level) < g.dropped_levels) {
        log_once(LOG_WARN, warning);
        return -1;
    }
    return level - int32_t(g.dropped_levels);
}

// One end of a copy or the target of a clear, as side_of unpacks it. The level is in the texture's
// own numbering and has to go through image_level before it addresses an image with dropped
// levels. The gpu pointer can be replaced by restore_for_level, so take references to it
// afterwards.
struct Side {
    Texture* texture = nullptr;
    gpu::TexGpu* gpu = nullptr;
    TextureViewDesc view{};
    bool has_view = false;
    CopyRegion region{};
    bool has_region = false;
    int32_t level = 0, layer = 0;
};

// A copy that names a level a demotion gave back brings the whole texture back first (else the
// copy would be skipped and the game would read or keep stale bytes).
void restore_for_level(Side& s, Frame& frame) {
    gpu::TexGpu* g = s.gpu;
    // A texture that lacks the level without having been demoted is left alone here; image_level
    // then warns and the copy is skipped. The level is clamped to 0 first, so a negative one
    // counts as the top level.
    if (!g || !g->demoted_at_ms || uint32_t(std::max(0, s.level)) >= g->dropped_levels || !s.texture) return;
    // If the restore fails the side keeps its present state, and image_level afterwards rejects
    // the missing level.
    if (!restore_texture(*s.texture, frame)) return;
    // The pointer is read again because the restored texture may have a different GPU object from
    // the one side_of stored.
    s.gpu = s.texture->gpu;
    // The counter is shared by all textures, so the log gets at most 20 of these lines per run.
    static std::atomic<uint32_t> lines{0};
    if (lines.fetch_add(1) < 20)
        log_message(LOG_INFO, "nvn.resid",
                    "texture %u: restored for a copy of level %d, which its demotion had given back",
                    s.texture->id, s.level);
}

// A copy source whose image never got content (a texture only the CPU wrote, never sampled) is
// prepared from its storage first, and so is one whose content came from the CPU and whose
// storage changed since (a CPU write, a new virtual-pool mapping); GPU-written content stays.
void prepare_copy_source(const Side& s, Frame& frame) {
    // Both the texture and its GPU side are used untested, so the caller checks them first.
    // cpu_written is asked only about valid content that the GPU did not write; rebuilding from
    // storage in the other case would overwrite the GPU's result.
    if (!s.gpu->content_valid || (!s.gpu->gpu_written && cpu_written(*s.texture)))
        ensure_texture_content(s.texture, frame);
}

// Unpacks the texture, view and region of one command. Level and layer stay 0 unless the view is
// present and says it names them, so the has_ flags decide and not the values in an unused view.
// The GPU side is null for a null texture.
Side side_of(uint64_t texture, const TextureViewDesc& view, uint32_t has_view, const CopyRegion& region,
             uint32_t has_region) {
    Side s;
    s.texture = as_obj<Texture>(texture);
    s.gpu = gpu_of(s.texture);
    s.view = view;
    s.has_view = has_view != 0;
    s.region = region;
    s.has_region = has_region != 0;
    if (s.has_view && s.view.has_levels) s.level = s.view.base_level;
    if (s.has_view && s.view.has_layers) s.layer = s.view.min_layer;
    return s;
}

// The region a side names, else the whole level.
CopyRegion full_region(const Side& s, int32_t image_level) {
    // A named region is passed on as it is, neither scaled nor cut to the level, so callers test
    // its width and height.
    if (s.has_region) return s.region;
    // The level here counts from the image's first stored level. Sizes halve per level but stay at
    // least 1: a 256 by 64 image at level 7 gives 2 by 1. Only a 3D image has a depth above 1,
    // since array layers are chosen separately.
    return {0,
            0,
            0,
            int32_t(std::max(1u, s.gpu->width >> image_level)),
            int32_t(std::max(1u, s.gpu->height >> image_level)),
            s.gpu->image_type == VK_IMAGE_TYPE_3D ? int32_t(std::max(1u, s.gpu->depth >> image_level)) : 1};
}

// Picks a single aspect, because a copy between buffer and image may name just one. An image with
// both depth and stencil gives depth; a stencil-only image gives its stencil aspect.
VkImageAspectFlags copy_aspect(const gpu::TexGpu& g) {
    if (!g.depth_or_stencil) return VK_IMAGE_ASPECT_COLOR_BIT;
    return (g.aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT)
                                                  : VkImageAspectFlags(g.aspect);
}

// Call it for an image that a command writes. Setting content_valid as well matters when the GPU
// write is the image's first content: otherwise prepare_copy_source would take the image for an
// empty one and prepare it from storage.
void mark_written(gpu::TexGpu& g) {
    gpu::note_gpu_write(g);
    g.content_valid = 1;
}

// A clear of part of a level: a pass over that level alone and an attachment clear.
bool clear_region(ReplayState& rs, Texture* t, gpu::TexGpu& g, uint32_t level, uint32_t layer,
                  const CopyRegion& r, const VkClearValue& value) {
    // Returning false here, or for a missing view below, comes before any rendering is begun, so
    // do_clear_texture can still clear the whole level by transfer.
    if (!(g.usage & (VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)))
        return false;
    ViewRequest req;
    req.base_level = level;
    req.level_count = 1;
    req.base_layer = layer;
    req.layer_count = 1;
    req.depth_stencil_mode = 2;
    const VkImageView view = view_for(t, req);
    if (!view) return false;
    const bool depth = g.depth_or_stencil;
    // The transition is recorded before rendering begins, since image layout changes are not
    // allowed inside a dynamic rendering pass.
    transition_texture(t, *rs.frame,
                       depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                             : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    VkRenderingAttachmentInfo a =
        gfx::vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    a.imageView = view;
    // The layout is read back from the texture after the transition, so the attachment states the
    // layout the image is tracked in.
    a.imageLayout = VkImageLayout(g.current_layout);
    // Loading and storing keep the texels outside the rectangle; a clear or don't-care load would
    // lose them, as the render area is the whole level.
    a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    const uint32_t w = std::max(1u, g.width >> level), h = std::max(1u, g.height >> level);
    VkRenderingInfo ri = gfx::vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    ri.renderArea = {{0, 0}, {w, h}};
    ri.layerCount = 1;
    if (depth) {
        ri.pDepthAttachment = &a;
        // Depth and stencil use the same view, so one attachment description serves both.
        if (g.aspect & VK_IMAGE_ASPECT_STENCIL_BIT) ri.pStencilAttachment = &a;
    } else {
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &a;
    }
    vk().vkCmdBeginRendering(rs.frame->cmd, &ri);
    const int32_t x0 = std::clamp(r.x, 0, int32_t(w)), y0 = std::clamp(r.y, 0, int32_t(h));
    // A width or height of 0 means the full size of the level, cut at its edge: on a 64 wide
    // level, x 16 and width 0 clear 16 to 64.
    const int32_t x1 = std::clamp(r.x + (r.width ? r.width : int32_t(w)), 0, int32_t(w));
    const int32_t y1 = std::clamp(r.y + (r.height ? r.height : int32_t(h)), 0, int32_t(h));
    // A region outside the level clears nothing but the function still returns true, because a
    // false would make the caller clear the whole level.
    if (x1 > x0 && y1 > y0) {
        VkClearAttachment ca{
            depth ? VkImageAspectFlags(g.aspect) : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT), 0, value};
        // Layer 0 is relative to the view, which already starts at the requested layer.
        VkClearRect cr{{{x0, y0}, {uint32_t(x1 - x0), uint32_t(y1 - y0)}}, 0, 1};
        vk().vkCmdClearAttachments(rs.frame->cmd, 1, &ca, 1, &cr);
    }
    vk().vkCmdEndRendering(rs.frame->cmd);
    return true;
}

// A texture clear is followed by a barrier as a copy is: the next clear or copy into the same
// image keeps its layout, so no layout transition would order the two writes.
void order_after_clear(ReplayState& rs, bool attachment) {
    constexpr VkPipelineStageFlags2 kAttachmentStages = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT |
                                                        VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                                        VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
    constexpr VkAccessFlags2 kAttachmentAccess =
        VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT |
        VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    // The narrow barrier needs both barrier tracking and the setting; without either one the full
    // barrier does the ordering.
    if (!rs.tracked_barriers || !replay_settings().narrow_copy_barriers) {
        full_barrier(rs.frame->cmd, "do_clear_texture", 5530);
        return;
    }
    // The source side must match the way the clear was recorded: attachment writes for
    // clear_region, transfer writes for the image clear commands.
    const VkPipelineStageFlags2 src = attachment ? kAttachmentStages : VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    const VkAccessFlags2 src_access =
        attachment ? VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT
                   : VK_ACCESS_2_TRANSFER_WRITE_BIT;
    // The destination covers both ways a following clear can go, transfer for a whole level and
    // attachment for a region, as well as a following copy.
    narrow_barrier(rs.frame->cmd, src, src_access, VK_PIPELINE_STAGE_2_TRANSFER_BIT | kAttachmentStages,
                   VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT | kAttachmentAccess,
                   "do_clear_texture", 5530);
}

// Copies [src, + size) to [dst, + size) through an upload slice (for ranges that overlap).
bool copy_via_slice(ReplayState& rs, const nvn::BufRef& src, const nvn::BufRef& dst, uint64_t size) {
    // Vulkan leaves a buffer copy with overlapping source and destination undefined, so the bytes
    // go out to the slice and back in two copies. Without a slice nothing is recorded and false
    // tells the caller not to note a write.
    const StagingSlice s = alloc_staging_slice(*rs.frame, size, 16);
    if (!s.buffer) return false;
    const VkBufferCopy in{src.offset, s.offset, size}, out{s.offset, dst.offset, size};
    vk().vkCmdCopyBuffer(rs.frame->cmd, src.buffer, s.buffer, 1, &in);
    // The second copy reads the slice the first one wrote, and it also overwrites source bytes the
    // first one reads, so the two must not run at the same time.
    narrow_barrier(rs.frame->cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT, "run_list", 6161);
    vk().vkCmdCopyBuffer(rs.frame->cmd, s.buffer, dst.buffer, 1, &out);
    return true;
}

} // namespace

void do_clear_color(ReplayState& rs, const Cmd& c) {
    const auto p = c.args<cmd::ClearColor>();
    // Bits above the four channels are dropped from the mask; an empty mask makes the clear
    // unusable and opens no pass.
    const uint32_t index = p.index, mask = p.mask & 0xF;
    // The index is checked against the array size and the bound count before it is used to reach a
    // colour target.
    const bool usable =
        rs.render_enabled && index <= 7 && index < rs.color_count && rs.colors[index].texture && mask;
    // The pass first, so that the traced rectangle is the one cleared.
    const bool open = usable && ensure_pass(rs, false, false) && rs.pass.formats[index];
    // The trace also records clears that are not carried out, with the mask as the command gave
    // it.
    if (trace_active()) {
        const VkRect2D r = clear_rect(rs);
        trace_clear_color(rs, index, p.mask, p.kind, reinterpret_cast<const uint8_t*>(p.c), r.offset.x,
                          r.offset.y, r.extent.width, r.extent.height);
    }
    if (!open) return;
    // Attachment clears ignore the colour write mask, so keeping some channels takes a draw. For a
    // mask of 0x7, the draw leaves the fourth channel as it was.
    if (mask != 0xF) {
        if (mask_clear_ready()) {
            const NvnFormatInfo* row = nullptr;
            if (gpu::TexGpu* g = gpu_of(rs.pass.textures[index])) row = g->format_row;
            // The clear value is raw bits, so the draw must know how to read them: 1 for signed
            // integer formats, 2 for unsigned ones, and 0 for the rest or when no format row is
            // known.
            const uint32_t kind = row && row->sint ? 1 : row && row->uint ? 2 : 0;
            const VkRect2D r = clear_rect(rs);
            if (draw_mask_clear(
                    rs.frame->cmd, clear_targets(rs), index, mask, kind,
                    reinterpret_cast<const uint8_t*>(p.c),
                    {r.offset.x, r.offset.y, int32_t(r.extent.width), int32_t(r.extent.height)})) {
                // The draw binds state of its own in the frame's command buffer, so the flags are
                // set here; a plain attachment clear binds nothing and leaves them alone.
                rs.bound_state_flags = kBoundAll;
                count(kCntClears);
                return;
            }
        }
        note_unimplemented("ClearColor with a partial channel mask (all channels are cleared)");
    }
    VkClearAttachment a{VK_IMAGE_ASPECT_COLOR_BIT, index, {}};
    // The 16 bytes are copied unconverted, since the clear colour is a union of float, signed and
    // unsigned values and the attachment's format decides which is read.
    std::memcpy(&a.clearValue.color, p.c, 16);
    clear_attachment(rs, a);
}

void do_clear_depth_stencil(ReplayState& rs, const Cmd& c) {
    const auto p = c.args<cmd::ClearDepthStencil>();
    const float depth = p.depth;
    const bool clear_depth = p.depth_mask != 0;
    const uint32_t stencil = p.stencil, stencil_mask = p.stencil_mask & 0xFF;
    trace_clear_depth_stencil(depth, p.depth_mask, stencil, stencil_mask);
    // The order matters: ensure_pass runs only once a depth target is known, and the depth format
    // is read only after the pass is open.
    if (!rs.render_enabled || !rs.depth.texture || !ensure_pass(rs, false, false) || !rs.pass.formats[8])
        return;
    VkImageAspectFlags aspects = 0;
    // A stencil request on a format without stencil is dropped here. If depth is not asked for
    // either, no aspect is left and the command ends without a clear.
    const bool stencil_too = stencil_mask && rs.pass.depth_has_stencil;
    if (clear_depth)
        aspects = VK_IMAGE_ASPECT_DEPTH_BIT | (stencil_too ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
    else if (stencil_too)
        aspects = VK_IMAGE_ASPECT_STENCIL_BIT;
    if (!aspects) return;
    // Attachment clears also ignore the stencil write mask. A mask of 0x0F must keep the upper
    // four bits, so it goes through a draw, which clears depth in the same step if that was asked
    // for.
    if ((aspects & VK_IMAGE_ASPECT_STENCIL_BIT) && stencil_mask != 0xFF && !rs.pass.depth_read_only) {
        const VkRect2D r = clear_rect(rs);
        if (mask_clear_ready() &&
            draw_depth_stencil_clear(
                rs.frame->cmd, clear_targets(rs), true, clear_depth, depth, stencil_mask, stencil,
                {r.offset.x, r.offset.y, int32_t(r.extent.width), int32_t(r.extent.height)})) {
            rs.bound_state_flags = kBoundAll;
            count(kCntClears);
            return;
        }
        note_unimplemented("ClearDepthStencil with a partial stencil mask (the whole stencil is cleared)");
    }
    VkClearAttachment a{aspects, 0, {}};
    // Both values are filled in, but only the aspects chosen above are cleared.
    a.clearValue.depthStencil = {depth, stencil};
    clear_attachment(rs, a);
}

void do_clear_texture(ReplayState& rs, const Cmd& c) {
    const auto p = c.args<cmd::ClearTexture>();
    Side s = side_of(p.texture, p.view, p.has_view, p.region, p.has_region);
    if (!s.gpu || !s.gpu->image.image) return;
    // The open pass must end first: image clear commands are not allowed inside rendering, and
    // clear_region begins a pass of its own.
    end_pass_for_transfer(rs, "do_clear_texture", 5503);
    gpu::TexGpu& g = *s.gpu;
    const uint32_t level = uint32_t(std::max(0, s.level)), layer = uint32_t(std::max(0, s.layer));
    VkClearValue value{};
    std::memcpy(&value.color, p.c, 16);
    // For a depth texture the first word of the colour is the depth as a float, and stencil is
    // cleared to 0. The value is a union, so this replaces the colour copied above.
    if (g.depth_or_stencil) {
        float depth;
        std::memcpy(&depth, &p.c[0], 4);
        value.depthStencil = {depth, 0};
    }
    const uint32_t w = std::max(1u, g.width >> level), h = std::max(1u, g.height >> level);
    const CopyRegion& r = s.region;
    // A region that spans the level counts as a whole clear and takes the transfer path. On a 128
    // by 128 level, 0, 0, 128, 128 is whole, and so is a width or height of 0; an x of 1 makes it
    // partial.
    const bool partial = s.has_region && (r.x != 0 || r.y != 0 || (r.width && uint32_t(r.width) < w) ||
                                          (r.height && uint32_t(r.height) < h));
    mark_written(g);
    if (partial) {
        if (clear_region(rs, s.texture, g, level, layer, r, value)) {
            order_after_clear(rs, true);
            count(kCntClears);
            return;
        }
        note_unimplemented("ClearTexture of a sub-region (the whole level is cleared)");
    }
    transition_texture(s.texture, *rs.frame, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // Without layers in the view the base layer is 0, so the count of the whole image clears every
    // layer; with them, at least one layer is cleared.
    const uint32_t layers =
        s.has_view && s.view.has_layers ? uint32_t(std::max(1, s.view.num_layers)) : g.layer_count;
    // Unlike the copies, this takes all the image's aspects, so depth and stencil are cleared
    // together.
    const VkImageSubresourceRange range{g.aspect, level, 1, layer, layers};
    if (g.depth_or_stencil)
        vk().vkCmdClearDepthStencilImage(rs.frame->cmd, g.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                         &value.depthStencil, 1, &range);
    else
        vk().vkCmdClearColorImage(rs.frame->cmd, g.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                  &value.color, 1, &range);
    order_after_clear(rs, false);
    count(kCntClears);
    gpu_mark(rs, "clear texture");
}

void do_clear_buffer(ReplayState& rs, const Cmd& c) {
    const auto p = c.args<cmd::ClearBuffer>();
    // Fill sizes must be multiples of 4, so the size is rounded down: 10 bytes fill 8, and 3 bytes
    // fill none.
    const uint64_t address = p.address, size = p.size & ~3ull;
    const uint32_t value = p.value;
    end_pass(rs, false, "run_list", 6147);
    if (size) {
        const nvn::BufRef r = nvn::buffer_at(address, size);
        if (r.covers) {
            // The alignment that counts is that of the offset inside the Vulkan buffer, not of the
            // address in the command.
            if ((r.offset & 3) == 0) {
                vk().vkCmdFillBuffer(rs.frame->cmd, r.buffer, r.offset, size, value);
                note_buffer_op(r.buffer);
                note_replay_gpu_write(rs, address, size, 4);
            } else if (size <= (1u << 20)) {
                // vkCmdFillBuffer wants a 4-byte offset: the pattern goes through an upload slice.
                const StagingSlice s = alloc_staging_slice(*rs.frame, size, 16);
                if (s.buffer) {
                    // The pattern starts at the first byte of the range, whatever its alignment.
                    // Buffer copies have no 4-byte rule for offsets, so the copy can place it
                    // there.
                    for (uint64_t i = 0; i < size; i += 4)
                        std::memcpy(static_cast<uint8_t*>(s.mapped) + i, &value, 4);
                    const VkBufferCopy region{s.offset, r.offset, size};
                    vk().vkCmdCopyBuffer(rs.frame->cmd, s.buffer, r.buffer, 1, &region);
                    note_buffer_op(r.buffer);
                    note_replay_gpu_write(rs, address, size, 4);
                }
            } else {
                note_unimplemented("ClearBuffer of more than 1 MiB at an address that is not 4-byte aligned");
            }
        }
    }
    // The barrier and the count come even when the fill was skipped.
    full_barrier(rs.frame->cmd, "run_list", 6151);
    count(kCntClears);
    gpu_mark(rs, "fill buffer");
}

void do_copy_buffer_buffer(ReplayState& rs, const Cmd& c) {
    const auto p = c.args<cmd::CopyBufferToBuffer>();
    const uint64_t src = p.src, dst = p.dst, size = p.size;
    end_pass(rs, false, "run_list", 6158);
    if (size) {
        const nvn::BufRef s = nvn::buffer_at(src, size), d = nvn::buffer_at(dst, size);
        if (s.covers && d.covers) {
            // Ranges that only touch do not overlap: from offset 0 to offset 256, a size of 256 is
            // copied directly, while 1024 goes through the slice.
            const bool overlap =
                s.buffer == d.buffer && s.offset < d.offset + size && d.offset < s.offset + size;
            bool done = false;
            if (!overlap) {
                const VkBufferCopy region{s.offset, d.offset, size};
                vk().vkCmdCopyBuffer(rs.frame->cmd, s.buffer, d.buffer, 1, &region);
                done = true;
            } else {
                done = copy_via_slice(rs, s, d, size);
            }
            // Notes follow only a recorded copy. Both buffers are noted as used, but the GPU write
            // covers just the destination range.
            if (done) {
                note_buffer_op(s.buffer);
                note_buffer_op(d.buffer);
                note_replay_gpu_write(rs, dst, size, 5);
            }
        }
    }
    full_barrier(rs.frame->cmd, "run_list", 6165);
    count(kCntCopies);
    gpu_mark(rs, "copy buffer");
}

// Both directions share the region setup and differ in the transition, the copy command and who is
// marked as written: the texture when filling it, the address range when reading it back.
void do_copy_buffer_texture(ReplayState& rs, const Cmd& c, bool to_texture) {
    // CopyTextureToBuffer shares CopyBufferToTexture's layout.
    const auto p = c.args<cmd::CopyBufferToTexture>();
    Side t = side_of(p.texture, p.view, p.has_view, p.region, p.has_region);
    const uint64_t address = p.buffer;
    const int64_t row_stride = p.row_stride, image_stride = p.image_stride;
    if (!t.gpu || !t.gpu->image.image) return;
    end_pass(rs, false, "do_copy_buffer_texture", 5541);
    // The texture read into a buffer shows what the CPU wrote into it, as a texture copy does.
    if (!to_texture) prepare_copy_source(t, *rs.frame);
    restore_for_level(t, *rs.frame);
    // The reference is taken after restore_for_level, which can replace the side's GPU pointer.
    gpu::TexGpu& g = *t.gpu;
    const int32_t level = image_level(
        g, t.level,
        "a buffer copy names the level a texture is stored without ([gfx] texture_detail): skipped");
    if (level < 0) return;
    const CopyRegion r = full_region(t, level);
    // Without a format row the copy assumes blocks of one texel and 4 bytes.
    const NvnFormatInfo* f = t.texture->format_row;
    const uint32_t bw = f ? std::max<uint32_t>(1, f->block_width) : 1,
                   bh = f ? std::max<uint32_t>(1, f->block_height) : 1;
    const uint32_t bb = f ? std::max<uint32_t>(1, f->bytes_per_block) : 4;
    // With no stride given, rows are packed tightly in whole blocks: at 4 by 4 blocks of 16 bytes,
    // a width of 10 needs 3 blocks, or 48 bytes.
    const uint64_t row_bytes = row_stride > 0
                                   ? uint64_t(row_stride)
                                   : uint64_t(bb) * ((uint32_t(std::max(r.width, 0)) + bw - 1) / bw);
    if (!row_bytes || r.width <= 0 || r.height <= 0) return;
    VkBufferImageCopy region{};
    // Vulkan counts the row length in texels, not bytes: a 256 byte stride with 16 byte blocks 4
    // texels wide is 16 blocks, or 64 texels.
    region.bufferRowLength = uint32_t(bw * (row_bytes / bb));
    // The image stride becomes a height in texels: 4096 bytes over rows of 256 is 16 block rows,
    // or 64 texels at a block height of 4. A 0 tells Vulkan that slices are packed by the copy's
    // own height.
    region.bufferImageHeight = image_stride > 0 ? uint32_t(uint64_t(image_stride) / row_bytes * bh) : 0;
    region.imageSubresource = {copy_aspect(g), uint32_t(level), uint32_t(std::max(0, t.layer)), 1};
    region.imageOffset = {r.x, r.y, r.z};
    region.imageExtent = {uint32_t(r.width), uint32_t(r.height), uint32_t(std::max(r.depth, 1))};
    // Array layers are not addressed through z in Vulkan, so z and depth move to the subresource:
    // from layer 0, z 2 and depth 6 copy layers 2 to 7. The offset and extent are then reset to a
    // single slice.
    if (g.image_type != VK_IMAGE_TYPE_3D) {
        if (r.depth > 1) {
            region.imageSubresource.baseArrayLayer = uint32_t(std::max(0, t.layer) + std::max(r.z, 0));
            region.imageSubresource.layerCount = uint32_t(r.depth);
        } else if (!t.has_view && g.layer_count > 1) {
            region.imageSubresource.layerCount = g.layer_count;
        }
        region.imageOffset.z = 0;
        region.imageExtent.depth = 1;
    }
    const uint64_t bytes = uint64_t(std::max(r.depth, 1)) * row_bytes * ((uint32_t(r.height) + bh - 1) / bh);
    const nvn::BufRef b = nvn::buffer_at(address, bytes);
    if (b.covers) {
        note_buffer_op(b.buffer);
        if (to_texture) {
            if (g.sparse)
                sparse_copy_layer(t.texture, &g, region.imageSubresource.baseArrayLayer, uint32_t(level));
            transition_texture(t.texture, *rs.frame, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            mark_written(g);
            trace_tex_event(t.texture, "copy_buffer_to_texture", address, bytes);
            region.bufferOffset = b.offset;
            vk().vkCmdCopyBufferToImage(rs.frame->cmd, b.buffer, g.image.image,
                                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        } else {
            transition_texture(t.texture, *rs.frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
            region.bufferOffset = b.offset;
            vk().vkCmdCopyImageToBuffer(rs.frame->cmd, g.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                        b.buffer, 1, &region);
            note_replay_gpu_write(rs, address, bytes, 2);
        }
    }
    full_barrier(rs.frame->cmd, "do_copy_buffer_texture", 5589);
    count(kCntCopies);
    gpu_mark(rs, to_texture ? "copy buffer->texture" : "copy texture->buffer");
}

void do_copy_texture_texture(ReplayState& rs, const Cmd& c) {
    const auto p = c.args<cmd::CopyTextureToTexture>();
    Side s = side_of(p.src, p.src_view, p.src_has_view, p.src_region, p.src_has_region),
         d = side_of(p.dst, p.dst_view, p.dst_has_view, p.dst_region, p.dst_has_region);
    const uint32_t flags = p.flags;
    if (rs.census_active) ++rs.census_copies;
    if (!s.gpu || !d.gpu || !s.gpu->image.image || !d.gpu->image.image) return;
    trace_tex_event(d.texture, "copy_texture_to_texture", s.texture ? s.texture->id : 0,
                    uint64_t(uint32_t(d.level)));
    // A copy within one texture needs its own layout and barrier, chosen below.
    const bool same = s.gpu == d.gpu;
    if (same)
        end_pass(rs, false, "do_copy_texture_texture", 5597);
    else
        end_pass_for_transfer(rs, "do_copy_texture_texture", 5598);
    prepare_copy_source(s, *rs.frame);
    restore_for_level(s, *rs.frame);
    restore_for_level(d, *rs.frame);
    const char* warning =
        "a texture copy names the level a texture is stored without ([gfx] texture_detail): skipped";
    // Levels are translated after the restores, since a restore can change how many levels are
    // dropped.
    const int32_t sl = image_level(*s.gpu, s.level, warning), dl = image_level(*d.gpu, d.level, warning);
    if (sl < 0 || dl < 0) return;
    const CopyRegion sr = full_region(s, sl), dr = full_region(d, dl);
    if (sr.width < 1 || sr.height < 1 || dr.width < 1 || dr.height < 1) return;
    VkImageLayout sl_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  dl_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    // The texture is tracked in one layout, so it cannot be transfer source and destination at
    // once; GENERAL is valid for both roles.
    if (same) {
        sl_layout = dl_layout = VK_IMAGE_LAYOUT_GENERAL;
        transition_texture(s.texture, *rs.frame, VK_IMAGE_LAYOUT_GENERAL);
    } else {
        transition_texture(s.texture, *rs.frame, sl_layout);
        transition_texture(d.texture, *rs.frame, dl_layout);
    }
    if (d.gpu->sparse) sparse_copy_layer(d.texture, d.gpu, uint32_t(std::max(0, d.layer)), uint32_t(dl));
    mark_written(*d.gpu);
    // Bits 4, 8 and 16 mirror x, y and z. An image copy cannot mirror, so any of them forces the
    // blit.
    const bool mirror = (flags & 0x1C) != 0;
    const int32_t sd = std::max(sr.depth, 1), dd = std::max(dr.depth, 1);
    // An image copy can neither scale nor change the sample count, so sizes, depth and samples
    // must match; otherwise the blit does the scaling.
    if (!mirror && sr.width == dr.width && sr.height == dr.height && sd == dd &&
        s.gpu->samples == d.gpu->samples) {
        VkImageCopy region{};
        region.srcSubresource = {copy_aspect(*s.gpu), uint32_t(sl), uint32_t(std::max(0, s.layer)), 1};
        region.dstSubresource = {copy_aspect(*d.gpu), uint32_t(dl), uint32_t(std::max(0, d.layer)), 1};
        region.srcOffset = {sr.x, sr.y, sr.z};
        region.dstOffset = {dr.x, dr.y, dr.z};
        region.extent = {uint32_t(sr.width), uint32_t(sr.height), uint32_t(sd)};
        // For images that are not 3D the depth is a number of layers: a depth of 6 copies six
        // layers from the side's layer, with z at 0.
        if (s.gpu->image_type != VK_IMAGE_TYPE_3D) {
            region.srcSubresource.layerCount = region.dstSubresource.layerCount = uint32_t(sd);
            region.srcOffset.z = region.dstOffset.z = 0;
            region.extent.depth = 1;
        }
        vk().vkCmdCopyImage(rs.frame->cmd, s.gpu->image.image, sl_layout, d.gpu->image.image, dl_layout, 1,
                            &region);
    } else {
        if (mirror) log_once(LOG_WARN, "CopyTextureToTexture with mirror flags: copied as a mirrored blit");
        VkImageBlit blit{};
        blit.srcSubresource = {copy_aspect(*s.gpu), uint32_t(sl), uint32_t(std::max(0, s.layer)), 1};
        blit.dstSubresource = {copy_aspect(*d.gpu), uint32_t(dl), uint32_t(std::max(0, d.layer)), 1};
        const bool s3 = s.gpu->image_type == VK_IMAGE_TYPE_3D, d3 = d.gpu->image_type == VK_IMAGE_TYPE_3D;
        // A blit takes two corners per side, not an offset and a size. Images that are not 3D must
        // use 0 to 1 in z.
        blit.srcOffsets[0] = {sr.x, sr.y, s3 ? sr.z : 0};
        blit.srcOffsets[1] = {sr.x + sr.width, sr.y + sr.height, s3 ? sr.z + sd : 1};
        blit.dstOffsets[0] = {dr.x, dr.y, d3 ? dr.z : 0};
        blit.dstOffsets[1] = {dr.x + dr.width, dr.y + dr.height, d3 ? dr.z + dd : 1};
        // Swapping the destination's corners mirrors the result: with x running from 64 to 0, the
        // source's left edge lands on the right.
        if (flags & 4) std::swap(blit.dstOffsets[0].x, blit.dstOffsets[1].x);
        if (flags & 8) std::swap(blit.dstOffsets[0].y, blit.dstOffsets[1].y);
        if (flags & 16) std::swap(blit.dstOffsets[0].z, blit.dstOffsets[1].z);
        const bool depth = s.gpu->depth_or_stencil || d.gpu->depth_or_stencil;
        // Linear filtering is chosen by flag bit 1, or for two colour textures whose render scales
        // differ, where the blit resamples between resolutions.
        const VkFilter filter = (flags & 1) || (!depth && s.gpu->render_scale != d.gpu->render_scale)
                                    ? VK_FILTER_LINEAR
                                    : VK_FILTER_NEAREST;
        vk().vkCmdBlitImage(rs.frame->cmd, s.gpu->image.image, sl_layout, d.gpu->image.image, dl_layout, 1,
                            &blit, filter);
    }
    // The narrow barrier orders later transfers only. An image left in GENERAL may be used again
    // without a layout change to order it, so a copy within one texture takes the full barrier.
    const bool shared = same;
    if (!shared && rs.tracked_barriers && replay_settings().narrow_copy_barriers)
        narrow_barrier(rs.frame->cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                       VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       "do_copy_texture_texture", 5664);
    else
        full_barrier(rs.frame->cmd, "do_copy_texture_texture", 5667);
    count(kCntCopies);
    gpu_mark(rs, "copy texture");
}

void do_downsample(ReplayState& rs, const Cmd& c) {
    const auto p = c.args<cmd::Downsample>();
    Texture* st = as_obj<Texture>(p.src);
    Texture* dt = as_obj<Texture>(p.dst);
    gpu::TexGpu* s = gpu_of(st);
    gpu::TexGpu* d = gpu_of(dt);
    if (!s || !d || !s->image.image || !d->image.image) return;
    end_pass(rs, false, "do_downsample", 5676);
    // vkCmdResolveImage handles colour only, so a depth source is reported and left before any
    // layout changes.
    if (s->depth_or_stencil) {
        note_unimplemented("Downsample of a depth texture");
        return;
    }
    transition_texture(st, *rs.frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    transition_texture(dt, *rs.frame, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    mark_written(*d);
    if (s->render_scale != d->render_scale)
        log_once(LOG_WARN,
                 "Downsample between a scaled and an unscaled texture: only the common part is resolved");
    VkImageResolve region{};
    region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // A resolve cannot scale, so only the shared top-left part is covered: 1920 by 1080 into 1280
    // by 720 resolves 1280 by 720 texels of level 0, layer 0.
    region.extent = {std::min(s->width, d->width), std::min(s->height, d->height), 1};
    // Vulkan requires a multisampled source and a single-sampled destination; other pairs are
    // reported and no resolve is recorded.
    if (s->samples > 1 && d->samples == 1)
        vk().vkCmdResolveImage(rs.frame->cmd, s->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               d->image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    else
        note_unimplemented(
            "Downsample between textures that are not a multisampled and a single-sampled one");
    full_barrier(rs.frame->cmd, "do_downsample", 5688);
    count(kCntCopies);
    gpu_mark(rs, "downsample");
}

} // namespace zelk::nvn
