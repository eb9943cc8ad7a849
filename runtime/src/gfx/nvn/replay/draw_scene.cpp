#include "gfx/nvn/replay/draw_scene.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/api/nvn_device.h"
#include "gfx/nvn/bind/binding_records.h"
#include "gfx/nvn/bind/image_bindings.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/replay/dispatch_images.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/submit/vk_call_worker.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_barriers.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/texture_views.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/output/spatial.h"
#include "gfx/spirv/tonemap.h"
#include "gfx/upscale/hudless.h"
#include "gfx/upscale/hudless_facts.h"
#include "gfx/upscale/hudless_handoff.h"
#include "gfx/upscale/scene_temporal.h"
#include "gfx/upscale/upscaler_availability.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace zelk::nvn {
namespace {

using gfx::spirv::BindingClass;
using gfx::spirv::ShaderBinding;

constexpr uint32_t kDim2D = 1, kDimRect = 4;

struct SceneState {
    Ref<Texture> depth; // the G-buffer pass's depth target
    bool logged_intercept = false, warned_target = false, warned_scene = false;
    SceneCounters counters;
    // The HUD-less selection of the frame being recorded.
    uint64_t hud_frame = ~0ull;
    std::vector<uint32_t> candidates, plain_targets;
    uint32_t replacement = 0;
    int32_t rank = 0;
    uint32_t not_lines = 0, take_lines = 0;
};
SceneState& scene() {
    static SceneState s;
    return s;
}

bool temporal_mode(int32_t m) {
    return m == 2 || m == 3 || m == 4 || m == 6;
}
bool spatial_mode(int32_t m) {
    return m == gfx::kUpscaleFsr1 || m == gfx::kUpscaleNis;
}

const ShaderInfo* fragment_shader(ReplayState& rs) {
    return static_cast<const ShaderInfo*>(rs.stages[1]);
}

gpu::TexGpu* usable_gpu(Texture* t) {
    gpu::TexGpu* g = t ? ensure_texture_gpu(t) : nullptr;
    return g && !g->no_image && g->image.image ? g : nullptr;
}

bool tonemap_draw(ReplayState& rs) {
    const ShaderInfo* fs = fragment_shader(rs);
    return fs && tonemap_capable(fs->words, fs->key);
}

VkImageView view_2d(Texture* t) {
    ViewRequest req;
    req.type = VK_IMAGE_VIEW_TYPE_2D;
    req.level_count = 1;
    req.layer_count = 1;
    return view_for(t, req);
}

// Brings a texture up to date and into its shader-read layout, outside any pass.
VkImageView readable_view(Texture* t, Frame& frame) {
    ensure_texture_content(t, frame);
    gpu::TexGpu* g = usable_gpu(t);
    if (!g) return VK_NULL_HANDLE;
    transition_texture(t, frame, sampled_layout(*g));
    return view_2d(t);
}

void temporal_for_draw(ReplayState& rs, const ProgLayout* layout) {
    SceneState& s = scene();
    ++s.counters.tone_map_draws;
    Texture* target = rs.color_count ? rs.colors[0].texture.get() : nullptr;
    gpu::TexGpu* tg = usable_gpu(target);
    if (!s.logged_intercept) {
        s.logged_intercept = true;
        log_message(LOG_INFO, "nvn.replay", "temporal: tone-map draw %s intercepted (target %ux%u)",
                    fragment_shader(rs)->key.c_str(), tg ? tg->width : 0, tg ? tg->height : 0);
    }
    gfx::Device* dev = gpu_device();
    const int32_t mode = gfx::current_upscale_mode();
    const bool near_at_minus_w = device_depth_mode() == 0;
    if (!gfx::upscale::camera_found()) {
        if (dev)
            gfx::upscale::evaluate_scene_temporal(*dev, rs.frame->cmd, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                                  VK_IMAGE_LAYOUT_UNDEFINED, 0, 0, 0, 0, near_at_minus_w,
                                                  mode);
        return;
    }
    Texture* depth = s.depth.get();
    gpu::TexGpu* dg = usable_gpu(depth);
    if (!tg || !dg || !dev) {
        if (!s.warned_target) {
            s.warned_target = true;
            log_message(
                LOG_WARN, "nvn.replay",
                "temporal: camera found but no usable target / G-buffer depth texture at the tone-map draw");
        }
        return;
    }
    Texture* best = nullptr;
    uint64_t best_area = 0;
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        const LayoutBinding& lb = layout->bindings[i];
        const ShaderBinding* r = binding_record(lb);
        if (lb.descriptor_type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || !r || r->image.dim != kDim2D ||
            r->image.arrayed)
            continue;
        Texture* t = resolve_texture(rs, layout, i).texture;
        gpu::TexGpu* g = usable_gpu(t);
        if (!g || t == depth || g->depth_or_stencil || g == dg) continue;
        const uint64_t area = uint64_t(g->width) * g->height;
        if (area > best_area) best = t, best_area = area;
    }
    if (!best) {
        if (!s.warned_scene) {
            s.warned_scene = true;
            log_message(LOG_WARN, "nvn.replay",
                        "temporal: the tone-map draw samples no 2D colour texture to use as the scene");
        }
        return;
    }
    end_pass(rs, false, "temporal_for_draw", 3471);
    const VkImageView colour = readable_view(best, *rs.frame);
    const VkImageView depth_view = readable_view(depth, *rs.frame);
    gpu::TexGpu* sg = usable_gpu(best);
    if (!sg) return;
    const uint32_t rw = std::min(sg->width, dg->width), rh = std::min(sg->height, dg->height);
    VkImageView out;
    {
        DirectSection direct;
        out = gfx::upscale::evaluate_scene_temporal(*dev, rs.frame->cmd, colour, depth_view,
                                                    VkImageLayout(dg->current_layout), rw, rh, tg->width,
                                                    tg->height, near_at_minus_w, mode);
    }
    rs.bound_state_flags |= kBoundDescriptors;
    if (out) set_scene_upscaled_view(best, out);
}

void spatial_for_draw(ReplayState& rs, const ProgLayout* layout) {
    SceneState& s = scene();
    Texture* target = rs.colors[0].texture.get();
    gpu::TexGpu* tg = usable_gpu(target);
    gfx::Device* dev = gpu_device();
    if (!tg || !dev) return;
    ++s.counters.tone_map_draws;
    Texture* depth = rs.depth.texture.get();
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        const LayoutBinding& lb = layout->bindings[i];
        const ShaderBinding* r = binding_record(lb);
        if (lb.descriptor_type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || !r) continue;
        if (r->binding_class != BindingClass::bound_texture && r->binding_class != BindingClass::cbuf_texture)
            continue;
        if (!((r->image.dim == kDim2D && !r->image.arrayed) || r->image.dim >= kDimRect)) continue;
        Texture* t = resolve_texture(rs, layout, i).texture;
        gpu::TexGpu* g = usable_gpu(t);
        if (!g || (depth && same_texture_storage(t, depth))) continue;
        // The first such texture is the candidate; only it is considered.
        const gfx::output::Size2 in{g->width, g->height}, outsz{tg->width, tg->height};
        if (in.width >= outsz.width && in.height >= outsz.height) return;
        gfx::output::SpatialUpscaler* up = gfx::output::scene_upscaler(*dev, in, outsz);
        if (!up) return;
        end_pass(rs, false, "scene_upscale_for_draw", 3516);
        const VkImageView view = readable_view(t, *rs.frame);
        if (!view) return;
        VkImageView out;
        {
            DirectSection direct;
            out = up->record(rs.frame->cmd, view, in, in, outsz, true, 0.1f, gfx::upscale_sharpness());
        }
        if (out) {
            set_scene_upscaled_view(t, out);
            ++s.counters.spatial_upscales;
            rs.bound_state_flags |= kBoundDescriptors;
        }
        return;
    }
}

bool listed(const std::vector<uint32_t>& list, uint32_t id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

const char* format_name(const Texture& t) {
    return t.format_row ? t.format_row->name : "?";
}

} // namespace

bool tonemap_capable(const std::vector<uint32_t>& words, const std::string& key) {
    static std::mutex mutex;
    static std::unordered_map<std::string, bool> answers;
    {
        std::lock_guard lock(mutex);
        if (auto it = answers.find(key); it != answers.end()) return it->second;
    }
    gfx::spirv::Words out;
    bool yes = words.size() * 4 <= 65536 && gfx::spirv::find_tonemap(words, out);
    if (!yes) yes = gfx::spirv::make_hdr_tonemap(words, 2.0f, out);
    std::lock_guard lock(mutex);
    answers[key] = yes;
    return yes;
}

void capture_gbuffer_camera(ReplayState& rs) {
    if (rs.color_count < 4 || !rs.depth.texture || !rs.stages[0] || gfx::upscale::camera_found()) return;
    const BufBinding& u = rs.uniform[0][0];
    constexpr uint64_t kBytes = 4 * gfx::upscale::kCameraFloats;
    if (!u.address || u.size < kBytes) return;
    const void* guest = cpu_readable(u.address, kBytes);
    if (!guest) return;
    float block[gfx::upscale::kCameraFloats];
    std::memcpy(block, guest, kBytes);
    if (gpu::TexGpu* g = usable_gpu(rs.depth.texture.get()))
        gfx::upscale::jitter_memo(block, gfx::upscale::kCameraFloats, g->width, g->height,
                                  gfx::upscale::jitter_frame().frame);
    gfx::upscale::note_camera_block(block, gfx::upscale::kCameraFloats);
    if (gfx::upscale::camera_found()) scene().depth = rs.depth.texture;
}

Texture* scene_depth_texture() {
    return scene().depth.get();
}

void scene_upscale_for_draw(ReplayState& rs, const ProgLayout* layout) {
    set_scene_upscaled_view(nullptr, VK_NULL_HANDLE);
    const int32_t mode = gfx::current_upscale_mode();
    if (!temporal_mode(mode) && !spatial_mode(mode)) return;
    if (!layout || !rs.frame || !rs.color_count || !rs.colors[0].texture || !tonemap_draw(rs)) return;
    if (temporal_mode(mode))
        temporal_for_draw(rs, layout);
    else
        spatial_for_draw(rs, layout);
}

bool hudless_check_wanted() {
    static const bool wanted = get_bool("dlss", "frame_gen_hudless", true);
    return wanted && gfx::upscale::hudless_capture().on && gfx::upscale::frame_gen_running();
}

void hudless_check_for_draw(ReplayState& rs) {
    Texture* t = rs.color_count ? rs.colors[0].texture.get() : nullptr;
    const gfx::upscale::HudlessCapture& cap = gfx::upscale::hudless_capture();
    if (!t || !rs.frame || !hudless_check_wanted()) return;
    SceneState& s = scene();
    const uint64_t frame = present_count();
    if (s.hud_frame != frame || (s.rank && !cap.texture_id)) { // a new frame: the hand-off forgot the capture
        s.hud_frame = frame;
        s.candidates.clear();
        s.plain_targets.clear();
        s.replacement = 0;
        s.rank = 0;
    }
    if (cap.texture_id && t->id != cap.texture_id && !s.replacement && listed(s.candidates, t->id)) {
        s.replacement = t->id;
        return;
    }
    if (!(rs.color[0] & 1)) { // attachment 0 drawn without blending
        if (!listed(s.plain_targets, t->id)) s.plain_targets.push_back(t->id);
        return;
    }
    gpu::TexGpu* g = usable_gpu(t);
    const gfx::upscale::HudlessFacts facts = gfx::upscale::hudless_facts();
    gfx::upscale::HudlessCandidate c;
    c.id = t->id;
    c.width = uint32_t(std::max(0, t->desc.width));
    c.height = uint32_t(std::max(0, t->desc.height));
    c.nvn_format = uint32_t(t->desc.format);
    c.vk_format = g ? g->format : 0;
    c.table_vk_format = t->format_row ? t->format_row->vk_format : 0;
    c.is_window_texture = gfx::upscale::is_window_texture_id(t->id);
    c.blends = true;
    c.plain_write_after = listed(s.plain_targets, t->id);
    const gfx::upscale::HudlessVerdict v =
        gfx::upscale::judge_hudless(facts.frame, c, s.rank, cap.texture_id);
    if (!v.candidate) {
        ++s.counters.hudless_rejected;
        ++gfx::upscale::hudless_counts().rejected;
        if (s.not_lines++ < 32)
            log_message(LOG_INFO, "framegen",
                        "HUD-less colour: t%u %ux%u (NVN %s, Vulkan %d) is not the capture: %s", t->id,
                        c.width, c.height, format_name(*t), int(c.vk_format), v.reason.c_str());
        return;
    }
    if (!listed(s.candidates, t->id)) s.candidates.push_back(t->id);
    if (!v.take || !g) return;
    const gfx::upscale::Img& copy = gfx::upscale::hudless_capture_copy();
    const bool fits = !cap.texture_id || (g->width == copy.width && g->height == copy.height &&
                                          gfx::upscale::hudless_copy_format(g->format) == copy.format);
    if (!fits) {
        if (s.not_lines++ < 32)
            log_message(LOG_INFO, "framegen",
                        "HUD-less colour: t%u %ux%u (NVN %s, Vulkan %d) would replace t%u %ux%u, but its "
                        "copy image is this frame's: kept",
                        t->id, c.width, c.height, format_name(*t), int(c.vk_format), cap.texture_id,
                        copy.width, copy.height);
        return;
    }
    if (s.take_lines++ < 8)
        log_message(LOG_INFO, "framegen",
                    "HUD-less colour: t%u %ux%u (NVN %s, Vulkan %d) is the capture: %s, %s; the evaluated "
                    "picture is %ux%u",
                    t->id, c.width, c.height, format_name(*t), int(c.vk_format), v.reason.c_str(),
                    v.decision.c_str(), facts.frame.evaluated_width, facts.frame.evaluated_height);
    end_pass(rs, false, "begin_draw", 3771);
    gfx::Device* dev = gpu_device();
    if (!dev || g->current_layout == VK_IMAGE_LAYOUT_UNDEFINED) return;
    bool taken;
    {
        DirectSection direct;
        taken =
            gfx::upscale::take_hudless(*dev, rs.frame->cmd, g->image.image, VkImageLayout(g->current_layout),
                                       t->id, g->width, g->height, g->format, frame);
    }
    if (taken) {
        s.rank = v.rank;
        ++s.counters.hudless_taken;
    }
}

SceneCounters& scene_counters() {
    return scene().counters;
}

void reset_draw_scene() {
    scene() = SceneState{};
    set_scene_upscaled_view(nullptr, VK_NULL_HANDLE);
}

} // namespace zelk::nvn
