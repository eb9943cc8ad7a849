/*
 * Draws a source image into an output target with one three-vertex draw whose fragment shader
 * encodes the colours for the output kind. run_output_pass picks the encode mode, plans the
 * picture size, optionally records a spatial upscaler, and hands the upscaled or original image to
 * record_output. The Vulkan objects live in OutputPass: init_output_pass must have succeeded
 * before anything is drawn, and encode pipelines are made per target format on first use. Without
 * a device the drawing calls refuse.
 */
#include "gfx/output/output_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "gfx/output/output_encode.frag.spv.h"
#include "gfx/output/output_tri.vert.spv.h"
#include "gfx/output/vk_objects.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_gauges.h"

namespace zelk::gfx::output {

using namespace zelk::gfx;
using namespace zelk::gfx::output;

namespace {
#define VK (vk_entry_points)

VkPipeline make_encode_pipeline(OutputPass& p, VkFormat format) {
    GraphicsPipelineDesc desc;
    desc.layout = p.encode_layout;
    desc.vertex = p.vertex_module;
    desc.fragment = p.encode_module;
    desc.format = format;
    return make_graphics_pipeline(*p.device, desc);
}

// Shader constants in five groups of four floats: the picture rectangle as fractions of the
// target, the source region in texels, the source size with the flip flag, the encode values, and
// the picture adjustments. The order must match the shader's block.
struct Push {
    float pic[4], crop[4], src[4], p[4], adj[4];
};
static_assert(sizeof(Push) == 80, "the encode pass pushes 80 bytes");

} // namespace

OutputPass::~OutputPass() {
    release_output_pass(*this);
}

bool init_output_pass(OutputPass& p, Device& d) {
    // A second call keeps the first device and ignores d.
    if (p.device) return true;
    // Set before the first object is made, because release_output_pass does nothing without a
    // device and must clean up after a failed step.
    p.device = &d;
    const char* step = nullptr;
    if (!(p.linear_sampler = make_sampler(d, VK_FILTER_LINEAR)))
        step = "linear sampler";
    else if (!(p.nearest_sampler = make_sampler(d, VK_FILTER_NEAREST)))
        step = "nearest sampler";
    else if (!(p.encode_set_layout = make_set_layout(d, {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER},
                                                     VK_SHADER_STAGE_FRAGMENT_BIT)))
        step = "encode set layout";
    else if (!(p.encode_layout =
                   make_pipeline_layout(d, p.encode_set_layout, 80, VK_SHADER_STAGE_FRAGMENT_BIT)))
        step = "encode pipeline layout";
    else if (!(p.descriptor_pool =
                   make_pool(d, kSetRing, {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kSetRing}})))
        step = "descriptor pool";
    else if (!allocate_sets(d, p.descriptor_pool, p.encode_set_layout, kSetRing, p.sets))
        step = "descriptor sets";
    else if (!(p.vertex_module = make_module(d, k_output_tri_vert, sizeof k_output_tri_vert)) ||
             !(p.encode_module = make_module(d, k_output_encode_frag, sizeof k_output_encode_frag)))
        step = "encode shader modules";
    if (step) {
        log_message(LOG_ERROR, "outpass", "%s failed", step);
        release_output_pass(p);
        return false;
    }
    // FSR 1 is optional, so its failure does not fail the pass. NIS is not made here but on the
    // first frame that wants it and needs scaling.
    if (!init_fsr1(p.fsr1, d))
        log_message(
            LOG_WARN, "outpass",
            "FSR 1 is not available (its pipelines failed): the picture is scaled with the plain filter");
    return true;
}

void release_output_pass(OutputPass& p) {
    if (!p.device) return;
    Device& d = *p.device;
    // Submitted work may still use these objects, and Vulkan forbids destroying them until it has
    // finished.
    wait_idle(d);
    release_spatial(p.fsr1);
    release_spatial(p.nis);
    // Lets NIS be tried again after the next init.
    p.nis_tried = false;
    for (auto& [format, pipeline] : p.encode_pipelines)
        destroy(d, pipeline);
    p.encode_pipelines.clear();
    destroy(d, p.encode_layout);
    destroy(d, p.descriptor_pool, p.sets, kSetRing);
    destroy(d, p.encode_set_layout);
    destroy(d, p.vertex_module);
    destroy(d, p.encode_module);
    destroy(d, p.linear_sampler);
    destroy(d, p.nearest_sampler);
    p.next_set = 0;
    p.device = nullptr;
}

VkPipeline encode_pipeline_for(OutputPass& p, int32_t format) {
    auto it = p.encode_pipelines.find(format);
    if (it != p.encode_pipelines.end()) return it->second;
    VkPipeline pipeline = make_encode_pipeline(p, static_cast<VkFormat>(format));
    if (!pipeline) log_message(LOG_ERROR, "outpass", "encode pipeline for format %d failed", format);
    // A failure is stored as null too, so a format that cannot be made is tried and logged once,
    // not on each frame, until the pass is released.
    p.encode_pipelines[format] = pipeline;
    return pipeline;
}

// Records the draw into cmd, or returns false before recording anything. No barriers are recorded
// here: the target must already be in the colour attachment layout and the source in s.layout.
// Target and source sizes must not be zero, since both are divided by.
bool record_output(OutputPass& p, VkCommandBuffer cmd, const OutputTarget& t, const OutputSource& s,
                   bool keep_aspect, bool flip, const EncodeValues& e) {
    if (!p.device) return false;
    VkPipeline pipeline = encode_pipeline_for(p, t.format);
    if (!pipeline) return false;
    // The region, clamped so that at least one texel shows.
    int64_t ox = 0, oy = 0, rw = s.width, rh = s.height;
    // For a source 1920 wide, a region at x 1900 of width 100 becomes 1900 to 1920, and one at x
    // -50 of width 100 becomes 0 to 50. One wholly outside at x 5000 keeps the last column. An
    // empty region means the whole source.
    if (s.region.width >= 1 && s.region.height >= 1) {
        ox = std::clamp<int64_t>(s.region.x, 0, int64_t(s.width) - 1);
        oy = std::clamp<int64_t>(s.region.y, 0, int64_t(s.height) - 1);
        const int64_t ex =
            std::min<int64_t>(s.width, std::max<int64_t>(int64_t(s.region.x) + s.region.width, ox + 1));
        const int64_t ey =
            std::min<int64_t>(s.height, std::max<int64_t>(int64_t(s.region.y) + s.region.height, oy + 1));
        rw = ex - ox;
        rh = ey - oy;
    }
    const double W = t.width, H = t.height;
    double pw = W, ph = H;
    if (keep_aspect) {
        // The wider shape decides which side gets bars. A 1280x720 source in a 1920x1200 target
        // has 1.78 against 1.6, so the height becomes 1080 with 60 rows free above and below, and
        // pic is 0, 0.05, 1, 0.9.
        const double a = double(rw) / double(rh);
        if (a > W / H)
            ph = W / a;
        else
            pw = a * H;
    }
    const double px = keep_aspect ? (W - pw) / 2.0 : 0.0, py = keep_aspect ? (H - ph) / 2.0 : 0.0;
    // At equal size each texel lands on one pixel, so nearest sampling keeps it exact. The small
    // tolerance absorbs rounding in the aspect division.
    const bool one_to_one = std::abs(pw - double(rw)) < 1e-9 && std::abs(ph - double(rh)) < 1e-9;
    Push push{};
    const float pic[4] = {float(px / W), float(py / H), float(pw / W), float(ph / H)};
    const float crop[4] = {float(ox), float(oy), float(rw), float(rh)};
    const float src[4] = {float(s.width), float(s.height), flip ? 1.0f : 0.0f, 0.0f};
    const float pv[4] = {float(e.mode), e.scale, e.peak, e.picture ? 1.0f : 0.0f};
    const PictureAdjust adj = e.picture ? *e.picture : PictureAdjust{};
    const float av[4] = {adj.contrast, adj.saturation, adj.black, adj.gamma};
    std::memcpy(push.pic, pic, 16);
    std::memcpy(push.crop, crop, 16);
    std::memcpy(push.src, src, 16);
    std::memcpy(push.p, pv, 16);
    std::memcpy(push.adj, av, 16);
    // A set must not be rewritten while a pending command buffer uses it, so draws take the sets
    // in turn. A set comes round again after kSetRing draws, and the draw that last used it must
    // have finished by then.
    VkDescriptorSet set = p.sets[p.next_set];
    p.next_set = (p.next_set + 1) % kSetRing;
    VkDescriptorImageInfo info{one_to_one ? p.nearest_sampler : p.linear_sampler, s.view, s.layout};
    auto w = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = set;
    w.dstBinding = 0;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &info;
    VK.vkUpdateDescriptorSets(p.device->device, 1, &w, 0, nullptr);
    auto colour = vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    colour.imageView = t.view;
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // With kept aspect the bars need the black clear. Otherwise the picture covers the whole
    // target and the old contents do not matter.
    colour.loadOp = keep_aspect ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    colour.clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    auto ri = vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    ri.renderArea = {{0, 0}, {t.width, t.height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &colour;
    VK.vkCmdBeginRendering(cmd, &ri);
    VK.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    VK.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p.encode_layout, 0, 1, &set, 0, nullptr);
    VkViewport viewport{0.0f, 0.0f, float(t.width), float(t.height), 0.0f, 1.0f};
    VkRect2D scissor{{0, 0}, {t.width, t.height}};
    VK.vkCmdSetViewport(cmd, 0, 1, &viewport);
    VK.vkCmdSetScissor(cmd, 0, 1, &scissor);
    VK.vkCmdPushConstants(cmd, p.encode_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, &push);
    VK.vkCmdDraw(cmd, 3, 1, 0, 0);
    VK.vkCmdEndRendering(cmd);
    return true;
}

// native matters only for kind 1, where the source is already encoded and is copied. scene_hdr
// matters only for kinds other than 1 and 2.
int32_t encode_mode_for(uint8_t kind, bool native, bool scene_hdr) {
    if (kind == 2) return kEncodeScrgb;
    if (kind == 1) return native ? kEncodeCopy : kEncodePq;
    return scene_hdr ? kEncodeSrgb : kEncodeCopy;
}

// Works out the size of the picture inside the target and whether a spatial upscaler is worth
// running. It only computes, so the 1280x720 source in a 1920x1200 target gives 1920x1080 and
// scales if FSR 1 or NIS is wanted.
ScalePlan plan_output_scaling(const OutputFrame& f, uint32_t width, uint32_t height) {
    ScalePlan plan;
    uint32_t sw = f.source_width, sh = f.source_height;
    // A region counts only with a positive width and height; scaling then needs it at the origin.
    const bool cropped = f.region.width > 0 && f.region.height > 0;
    if (cropped) {
        sw = std::min<uint32_t>(sw, uint32_t(f.region.width));
        sh = std::min<uint32_t>(sh, uint32_t(f.region.height));
    }
    // The picture size: the source fitted into the target.
    double pw = width, ph = height;
    if (f.keep_aspect && sw && sh) {
        const double a = double(sw) / double(sh);
        if (a > double(width) / height)
            ph = width / a;
        else
            pw = a * height;
    }
    plan.source = {sw, sh};
    // Rounding can reach 0 for extreme shapes: 4000x1 fitted into 100x100 has a height of 0.025,
    // which is raised to 1.
    plan.target = {std::max<uint32_t>(1, uint32_t(std::lround(pw))),
                   std::max<uint32_t>(1, uint32_t(std::lround(ph)))};
    const bool at_origin = !cropped || (f.region.x == 0 && f.region.y == 0);
    // The upscaler is given a source size but no offset, so a region away from the origin is left
    // to the encode draw. Growth on one axis is enough, and the half texel keeps equal sizes from
    // counting as growth.
    plan.scale = (f.fsr1_wanted || f.nis_wanted) && at_origin &&
                 (double(plan.target.width) > sw + 0.5 || double(plan.target.height) > sh + 0.5);
    return plan;
}

// FSR 1 also stands in when only NIS was wanted but could not be made or does not fit. With none,
// the encode draw does the scaling through its sampler.
SpatialPick pick_spatial(bool nis_wanted, bool nis_made, bool nis_fits, bool fsr1_made) {
    if (nis_wanted && nis_made && nis_fits) return SpatialPick::nis;
    return fsr1_made ? SpatialPick::fsr1 : SpatialPick::none;
}

// Returns the encode mode used, or -1 when the target was not drawn.
int32_t run_output_pass(OutputPass& p, VkCommandBuffer cmd, const OutputTarget& t, const OutputFrame& f) {
    if (!p.device || !t.width || !t.height || !f.source_width || !f.source_height || !f.source_view)
        return -1;
    const int32_t mode = encode_mode_for(f.output_kind, f.native, f.scene_hdr);
    const ScalePlan plan = plan_output_scaling(f, t.width, t.height);
    const Size2 picture = plan.target;
    VkImageView upscaled = VK_NULL_HANDLE;
    if (plan.scale) {
        // One attempt until the pass is released, so a failing NIS does not retry and log on each
        // frame.
        if (f.nis_wanted && !p.nis_tried) {
            p.nis_tried = true;
            if (!init_nis(p.nis, *p.device))
                log_message(
                    LOG_WARN, "outpass",
                    "image scaling (NIS) is not available (its pipeline failed): FSR 1 is used instead");
        }
        const Size2 extent{f.source_width, f.source_height};
        const SpatialPick pick =
            pick_spatial(f.nis_wanted, p.nis.device != nullptr, p.nis.can_scale(plan.source, picture),
                         p.fsr1.device != nullptr);
        SpatialUpscaler* up = pick == SpatialPick::nis    ? static_cast<SpatialUpscaler*>(&p.nis)
                              : pick == SpatialPick::fsr1 ? &p.fsr1
                                                          : nullptr;
        if (up)
            upscaled =
                up->record(cmd, f.source_view, plan.source, extent, picture, f.scene_hdr, 1.0f, f.sharpness);
    }
    // A native frame of kind 1 is copied as it is, so it gets no picture adjustments. The null
    // pointer clears the shader's picture flag.
    const bool adjust = f.picture_active && !(f.output_kind == 1 && f.native);
    EncodeValues e{mode, f.paper_white, f.peak, adjust ? &f.picture : nullptr};
    OutputSource s;
    // The upscaled image already holds just the cropped picture, so no region is set for it. A
    // null result, from no upscaler or from a failed record, falls back to the source and its
    // region.
    if (upscaled) {
        s.view = upscaled;
        s.width = picture.width;
        s.height = picture.height;
        s.layout = VK_IMAGE_LAYOUT_GENERAL;
    } else {
        s.view = f.source_view;
        s.width = f.source_width;
        s.height = f.source_height;
        s.region = f.region;
    }
    // A format without a pipeline drew nothing: the caller's own blit has to draw the frame.
    if (!record_output(p, cmd, t, s, f.keep_aspect, f.flip, e)) return -1;
    return mode;
}

} // namespace zelk::gfx::output
