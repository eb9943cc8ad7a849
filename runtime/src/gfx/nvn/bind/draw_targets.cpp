/*
 * Lets a draw sample a texture that is also one of its render targets. The layout's handle-based
 * bindings are resolved and compared with the bound targets: a depth match is only reported, while
 * a colour match is copied into a cached texture outside the pass and entered in a substitution
 * map that feedback_subst reads. Copies outlive the draw and are reused while their shape and
 * scale still match; substitutions last until the next make_feedback_copies call or clean-up. Both
 * maps sit in one shared object without a lock, so calls must stay on one thread.
 */
#include "gfx/nvn/bind/draw_targets.h"

#include "core/config.h"
#include "core/metrics.h"
#include "gfx/nvn/bind/binding_records.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_barriers.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <algorithm>
#include <map>
#include <vector>

namespace zelk::nvn {
namespace {

using gfx::spirv::BindingClass;

// Texture bindings that read a handle (a bound texture or a handle word in a uniform buffer).
bool samples_through_handle(const LayoutBinding& b) {
    if (b.descriptor_type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) return false;
    const gfx::spirv::ShaderBinding* r = binding_record(b);
    return r && (r->binding_class == BindingClass::bound_texture ||
                 r->binding_class == BindingClass::cbuf_texture);
}

// Null unless the texture has a real image, so callers can compare and copy without further
// checks. It may create the GPU side as a side effect; a null texture is accepted.
gpu::TexGpu* usable_gpu(Texture* t) {
    gpu::TexGpu* g = t ? ensure_texture_gpu(t) : nullptr;
    return g && g->image.image && !g->no_image ? g : nullptr;
}

// Read once and then fixed for the process. Without a setting, partial level copies are on except
// where the intel_compat quirk is set.
bool feedback_levels_on() {
    static const bool on = get_bool("nvn", "feedback_levels", !gfx::gpu_quirks().intel_compat);
    return on;
}

struct FeedbackCopy {
    Ref<Texture> copy;
    uint64_t last_use = 0;
};
// copies owns the textures; subst holds plain pointers into it and must be emptied before entries
// are erased. The keys are addresses that keep no source texture alive.
struct Copies {
    std::map<const Texture*, FeedbackCopy> copies;
    std::map<const Texture*, Texture*> subst; // for the current draw
};
Copies& copies() {
    static Copies* c = new Copies;
    return *c;
}

GaugeCounter& clones_gauge() {
    static GaugeCounter g("nvn.replay.fb_clones");
    return g;
}

// The texture is a bound colour target or shares its image with one.
bool is_colour_target(const ReplayState& rs, const Texture* t, const gpu::TexGpu* g) {
    // Matching the GPU object as well as the texture catches two textures that share one image.
    for (uint32_t i = 0; i < rs.color_count && i < 8; ++i) {
        Texture* rt = rs.colors[i].texture.get();
        if (!rt) continue;
        if (rt == t) return true;
        if (gpu::TexGpu* rg = usable_gpu(rt); rg && rg == g) return true;
    }
    return false;
}

// Decides whether a cached copy can be reused. A copy without an image counts as scale 1, so a
// target rendered at scale 2 gets a new one.
bool copy_matches(const Texture& copy, const Texture& t, float scale) {
    const gpu::TexGpu* cg = copy.gpu;
    const float copy_scale = cg && !cg->no_image ? cg->render_scale : 1.0f;
    return copy.desc.width == t.desc.width && copy.desc.height == t.desc.height &&
           copy.desc.depth == t.desc.depth && copy.desc.target == t.desc.target &&
           copy.desc.samples == t.desc.samples && copy.format_row == t.format_row &&
           copy.level_count == t.level_count && copy.layer_count == t.layer_count && copy_scale == scale;
}

// The levels the layout's bindings sample from the texture's storage: [first, end).
void sampled_levels(ReplayState& rs, const ProgLayout* layout, const Texture* t, const gpu::TexGpu* g,
                    uint32_t& first, uint32_t& end) {
    first = 0;
    end = g->level_count;
    // Returning here keeps the full range set above, the fallback whenever a narrower one cannot
    // be established.
    if (!feedback_levels_on() || g->level_count < 2 || g->dropped_levels) return;
    int64_t lo = INT64_MAX, hi = -1;
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        if (!samples_through_handle(layout->bindings[i])) continue;
        const ResolvedTexture& r = resolve_texture(rs, layout, i);
        if (!r.texture || (r.texture != t && r.texture->gpu != g)) continue;
        if (!r.has_view || !r.view.has_levels || r.view.base_level < 0) return; // all levels
        // A count of zero or less runs to the last level: base 2 of 5 levels gives 3, so the range
        // is [2, 5).
        const int64_t count =
            r.view.num_levels > 0 ? r.view.num_levels : int64_t(g->level_count) - r.view.base_level;
        lo = std::min<int64_t>(lo, r.view.base_level);
        hi = std::max<int64_t>(hi, r.view.base_level + count);
    }
    // The result is one span over all matching views, gaps included: [1, 2) and [3, 4) give [1,
    // 4). If no binding matched, hi is still -1 and the full range stays.
    hi = std::min<int64_t>(hi, g->level_count);
    if (lo >= hi) return;
    first = uint32_t(lo);
    end = uint32_t(hi);
}

uint32_t shader_read_layout(const gpu::TexGpu& g) {
    return g.depth_or_stencil ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                              : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

// Steps 5-9 for one sampled colour target; false when the copy has no image.
bool copy_one(ReplayState& rs, const ProgLayout* layout, Texture* t, gpu::TexGpu* g) {
    Copies& c = copies();
    FeedbackCopy& e = c.copies[t];
    e.last_use = rs.frame->serial;
    clones_gauge().store(int64_t(c.copies.size()));
    const float scale = g->render_scale;
    if (!e.copy || !copy_matches(*e.copy, *t, scale)) {
        e.copy = new_copy_texture(*t);
        ++feedback_stats().made;
    }
    Texture* copy = e.copy.get();
    // The copy is created at the target's render scale, so both images agree in size and levels
    // line up.
    gpu::TexGpu* cg = ensure_texture_gpu(copy, scale);
    if (!cg || !cg->image.image || cg->no_image) {
        ++feedback_stats().no_image;
        return false;
    }
    uint32_t first = 0, end = 0;
    sampled_levels(rs, layout, t, g, first, end);
    // Image copies are not allowed inside a render pass, so the pass ends before the barriers and
    // the copy are recorded.
    end_pass(rs, false, "feedback_prepare", 1534);
    ensure_texture_content(t, *rs.frame);
    transition_texture(t, *rs.frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    transition_texture(copy, *rs.frame, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    std::vector<VkImageCopy> regions;
    const bool volume = g->image_type == VK_IMAGE_TYPE_3D;
    for (uint32_t m = first; m < end && m < cg->level_count; ++m) {
        VkImageCopy r{};
        // A volume has a single layer and its depth halves per level; other images copy all layers
        // at depth 1.
        r.srcSubresource = {g->aspect, m, 0, volume ? 1 : g->layer_count};
        r.dstSubresource = {cg->aspect, m, 0, volume ? 1 : g->layer_count};
        // Sizes halve per level and stop at 1: 1280x720 is 160x90 at level 3 and 1x1 at level 10.
        r.extent = {std::max(1u, std::min(g->width, cg->width) >> m),
                    std::max(1u, std::min(g->height, cg->height) >> m),
                    volume ? std::max(1u, std::min(g->depth, cg->depth) >> m) : 1u};
        regions.push_back(r);
    }
    if (!regions.empty())
        gfx::vk_entry_points.vkCmdCopyImage(
            rs.frame->cmd, g->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, cg->image.image,
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(regions.size()), regions.data());
    mark_gpu_written(copy);
    transition_texture(copy, *rs.frame, shader_read_layout(*cg));
    // Reached only after the copy is recorded, so a failed attempt leaves no substitution behind.
    c.subst[t] = copy;
    ++feedback_stats().copies;
    return true;
}

} // namespace

FeedbackStats& feedback_stats() {
    static FeedbackStats s;
    return s;
}

bool depth_target_sampled(ReplayState& rs, const ProgLayout* layout) {
    Texture* depth = rs.depth.texture.get();
    if (!layout || !depth) return false;
    gpu::TexGpu* dg = nullptr;
    bool dg_known = false;
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        if (!samples_through_handle(layout->bindings[i])) continue;
        Texture* t = resolve_texture(rs, layout, i).texture;
        if (!t) continue;
        if (t == depth) return true;
        gpu::TexGpu* g = usable_gpu(t);
        if (!g) continue;
        // The depth target's GPU object is looked up at most once, and only if a plain texture
        // comparison did not settle it. A null result matches nothing, because g is non-null here.
        if (!dg_known) dg = usable_gpu(depth), dg_known = true;
        if (g == dg) return true;
    }
    return false;
}

bool make_feedback_copies(ReplayState& rs, const ProgLayout* layout) {
    Copies& c = copies();
    // Cleared before the early return, so a draw without colour targets cannot pick up an earlier
    // draw's copies.
    c.subst.clear();
    if (!layout || !rs.frame || rs.color_count == 0) return false;
    bool attempted = false;
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        if (!samples_through_handle(layout->bindings[i])) continue;
        Texture* t = resolve_texture(rs, layout, i).texture;
        gpu::TexGpu* g = usable_gpu(t);
        if (!g || !is_colour_target(rs, t, g)) continue;
        // Multisampled targets are not copied, and a texture bound twice is copied once if its
        // first copy succeeded.
        if (g->samples > 1 || c.subst.count(t)) continue;
        // Set before the outcome is known: true can also mean that the copy had no image.
        attempted = true;
        copy_one(rs, layout, t, g);
    }
    return attempted;
}

Texture* feedback_subst(const Texture* texture) {
    const auto& s = copies().subst;
    auto it = s.find(texture);
    return it == s.end() ? nullptr : it->second;
}

void drop_old_feedback_copies(uint64_t serial) {
    if (serial % 128 != 0) return;
    Copies& c = copies();
    c.subst.clear();
    // A copy last used at 1000 goes at serial 1664, the first multiple of 128 above 1600. Adding
    // to last_use avoids the unsigned wrap that serial - 600 would give early on.
    std::erase_if(c.copies, [&](const auto& e) { return e.second.last_use + 600 < serial; });
    clones_gauge().store(int64_t(c.copies.size()));
}

void release_feedback_copies() {
    Copies& c = copies();
    c.subst.clear();
    c.copies.clear();
    clones_gauge().store(0);
}

} // namespace zelk::nvn
