/*
 * Picks out of the replayed draws what the temporal upscale and frame generation need. The
 * G-buffer draw supplies the camera block and the depth target; the later tone-map draw uses both,
 * finds the scene among its textures, has it upscaled and returns it with the upscaled view.
 * Separately, hudless_draw weighs the targets of blended draws and has the chosen one copied for
 * the hand-off at the present. The steps share DrawsState, which has no lock, and the hooks are
 * given to the replay through draw_observer.
 */
#include "gfx/upscale/scene_draws.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/api/nvn_device.h"
#include "gfx/nvn/bind/binding_records.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/replay/draw_scene.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/submit/vk_call_worker.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/upscale/dlss_evaluate.h"
#include "gfx/upscale/hudless.h"
#include "gfx/upscale/hudless_facts.h"
#include "gfx/upscale/hudless_handoff.h"
#include "gfx/upscale/scene_temporal.h"
#include "gfx/upscale/upscaler_availability.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zelk::gfx::upscale {

using namespace zelk::nvn;

namespace {

using gfx::spirv::ShaderBinding;

constexpr uint32_t kDim2D = 1;

struct DrawsState {
    Ref<Texture> depth; // the G-buffer pass's depth target
    bool logged_intercept = false, warned_target = false, warned_scene = false;
    // The HUD-less selection of the frame being recorded.
    uint64_t hud_frame = ~0ull;
    std::vector<uint32_t> candidates, plain_targets;
    // The first listed candidate drawn again after a capture; 0 while there is none.
    uint32_t replacement = 0;
    // Rank of the capture in hand, which a new candidate is judged against.
    int32_t rank = 0;
    uint32_t not_lines = 0, take_lines = 0;
};
DrawsState& draws() {
    static DrawsState s;
    return s;
}

const ShaderInfo* fragment_shader(ReplayState& rs) {
    return static_cast<const ShaderInfo*>(rs.stages[1]);
}

// Takes a draw with at least four colour targets and a depth target as the G-buffer pass. Once a
// block has given a camera, further draws are ignored until the temporal pass consumes it.
void gbuffer_draw(ReplayState& rs) {
    if (rs.color_count < 4 || !rs.depth.texture || !rs.stages[0] || camera_found()) return;
    const BufBinding& u = rs.uniform[0][0];
    constexpr uint64_t kBytes = 4 * kCameraFloats;
    if (!u.address || u.size < kBytes) return;
    const void* guest = cpu_readable(u.address, kBytes);
    if (!guest) return;
    // Jitter is added to this local copy and the guest's memory stays as it is; the camera noted
    // below therefore carries the offset.
    float block[kCameraFloats];
    std::memcpy(block, guest, kBytes);
    if (gpu::TexGpu* g = usable_texture_gpu(rs.depth.texture.get()))
        jitter_memo(block, kCameraFloats, g->width, g->height, jitter_frame().frame);
    note_camera_block(block, kCameraFloats);
    if (camera_found()) draws().depth = rs.depth.texture;
}

SceneUpscale tone_map_draw(ReplayState& rs, const ProgLayout* layout) {
    DrawsState& s = draws();
    Texture* target = rs.color_count ? rs.colors[0].texture.get() : nullptr;
    gpu::TexGpu* tg = usable_texture_gpu(target);
    if (!s.logged_intercept) {
        s.logged_intercept = true;
        log_message(LOG_INFO, "nvn.replay", "temporal: tone-map draw %s intercepted (target %ux%u)",
                    fragment_shader(rs)->key.c_str(), tg ? tg->width : 0, tg ? tg->height : 0);
    }
    gfx::Device* dev = gpu_device();
    const int32_t mode = gfx::current_upscale_mode();
    const bool near_at_minus_w = device_depth_mode() == 0;
    // Called without views on purpose: the evaluation still advances the jitter phase and counts
    // the draw as one without a camera.
    if (!camera_found()) {
        if (dev)
            evaluate_scene_temporal(*dev, rs.frame->cmd, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                    VK_IMAGE_LAYOUT_UNDEFINED, 0, 0, 0, 0, near_at_minus_w, mode);
        return {};
    }
    Texture* depth = s.depth.get();
    gpu::TexGpu* dg = usable_texture_gpu(depth);
    if (!tg || !dg || !dev) {
        if (!s.warned_target) {
            s.warned_target = true;
            log_message(
                LOG_WARN, "nvn.replay",
                "temporal: camera found but no usable target / G-buffer depth texture at the tone-map draw");
        }
        return {};
    }
    // The largest eligible texture is taken as the scene: 1920x1080 wins over a 960x540 one, and
    // on equal areas the earlier binding stays.
    Texture* best = nullptr;
    uint64_t best_area = 0;
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        const LayoutBinding& lb = layout->bindings[i];
        const ShaderBinding* r = binding_record(lb);
        if (lb.descriptor_type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || !r || r->image.dim != kDim2D ||
            r->image.arrayed)
            continue;
        Texture* t = resolve_texture(rs, layout, i).texture;
        gpu::TexGpu* g = usable_texture_gpu(t);
        // Leaves out the depth target, other depth or stencil textures, and a texture that shares
        // the depth target's GPU image.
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
        return {};
    }
    // The temporal pass records a compute dispatch, which Vulkan does not allow inside a render
    // pass.
    end_pass(rs, false, "temporal_for_draw", 3471);
    const VkImageView colour = readable_view(best, *rs.frame);
    const VkImageView depth_view = readable_view(depth, *rs.frame);
    gpu::TexGpu* sg = usable_texture_gpu(best);
    if (!sg) return {};
    // The common size keeps reads inside both images: colour 1920x1080 with depth 1920x1088 gives
    // 1920x1080.
    const uint32_t rw = std::min(sg->width, dg->width), rh = std::min(sg->height, dg->height);
    VkImageView out;
    {
        DirectSection direct;
        out = evaluate_scene_temporal(*dev, rs.frame->cmd, colour, depth_view,
                                      VkImageLayout(dg->current_layout), rw, rh, tg->width, tg->height,
                                      near_at_minus_w, mode);
    }
    // The evaluation has bound descriptor sets of its own on this command buffer.
    rs.bound_state_flags |= kBoundDescriptors;
    return {best, out};
}

bool listed(const std::vector<uint32_t>& list, uint32_t id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

const char* format_name(const Texture& t) {
    return t.format_row ? t.format_row->name : "?";
}

// The setting is read once per run, while the other two conditions can change from draw to draw.
bool hudless_wanted() {
    static const bool wanted = get_bool("dlss", "frame_gen_hudless", true);
    return wanted && hudless_capture().on && frame_gen_running();
}

// Expects a texture at colour target 0. A plain draw is just noted; a blended one is judged and,
// if chosen, its target is copied.
void hudless_draw(ReplayState& rs) {
    Texture* t = rs.colors[0].texture.get();
    const HudlessCapture& cap = hudless_capture();
    DrawsState& s = draws();
    const uint64_t frame = present_count();
    // A rank that outlives its capture shows a hand-off even when the frame number is the same.
    if (s.hud_frame != frame || (s.rank && !cap.texture_id)) { // a new frame: the hand-off forgot the capture
        s.hud_frame = frame;
        s.candidates.clear();
        s.plain_targets.clear();
        s.replacement = 0;
        s.rank = 0;
    }
    // A second look is needed before a capture is replaced: with t5 captured and t7 listed, the
    // next draw into t7 just marks it, and the one after that is judged.
    if (cap.texture_id && t->id != cap.texture_id && !s.replacement && listed(s.candidates, t->id)) {
        s.replacement = t->id;
        return;
    }
    if (!(rs.color[0] & 1)) { // attachment 0 drawn without blending
        if (!listed(s.plain_targets, t->id)) s.plain_targets.push_back(t->id);
        return;
    }
    gpu::TexGpu* g = usable_texture_gpu(t);
    const HudlessFacts facts = hudless_facts();
    HudlessCandidate c;
    c.id = t->id;
    c.width = uint32_t(std::max(0, t->desc.width));
    c.height = uint32_t(std::max(0, t->desc.height));
    c.nvn_format = uint32_t(t->desc.format);
    c.vk_format = g ? g->format : 0;
    c.table_vk_format = t->format_row ? t->format_row->vk_format : 0;
    c.is_window_texture = is_window_texture_id(t->id);
    c.blends = true;
    c.plain_write_after = listed(s.plain_targets, t->id);
    const HudlessVerdict v = judge_hudless(facts.frame, c, s.rank, cap.texture_id);
    if (!v.candidate) {
        ++scene_counters().hudless_rejected;
        ++hudless_counts().rejected;
        if (s.not_lines++ < 32)
            log_message(LOG_INFO, "framegen",
                        "HUD-less colour: t%u %ux%u (NVN %s, Vulkan %d) is not the capture: %s", t->id,
                        c.width, c.height, format_name(*t), int(c.vk_format), v.reason.c_str());
        return;
    }
    // Listed even when not taken, so that a later draw into it can mark it as the replacement.
    if (!listed(s.candidates, t->id)) s.candidates.push_back(t->id);
    if (!v.take || !g) return;
    const Img& copy = hudless_capture_copy();
    // Commands already recorded this frame use the copy image, so it must not be remade: a later
    // choice has to match its size and copy format.
    const bool fits = !cap.texture_id || (g->width == copy.width && g->height == copy.height &&
                                          hudless_copy_format(g->format) == copy.format);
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
    // An image still in UNDEFINED has no contents to copy, and Vulkan has no transition back to
    // that layout.
    if (!dev || g->current_layout == VK_IMAGE_LAYOUT_UNDEFINED) return;
    bool taken;
    {
        DirectSection direct;
        taken = take_hudless(*dev, rs.frame->cmd, g->image.image, VkImageLayout(g->current_layout), t->id,
                             g->width, g->height, g->format, frame);
    }
    // The rank rises only after a successful copy, so a failed one does not bar later candidates.
    if (taken) {
        s.rank = v.rank;
        ++scene_counters().hudless_taken;
    }
}

// Replacing the state also drops the reference to the depth target.
void reset_draws() {
    draws() = DrawsState{};
}

} // namespace

nvn::DrawObserver draw_observer() {
    nvn::DrawObserver o;
    o.hudless_wanted = hudless_wanted;
    o.hudless_draw = hudless_draw;
    o.gbuffer_draw = gbuffer_draw;
    o.tone_map_draw = tone_map_draw;
    o.evaluate_dlss = evaluate_dlss;
    o.reset = reset_draws;
    return o;
}

nvn::Texture* scene_depth_texture() {
    return draws().depth.get();
}

} // namespace zelk::gfx::upscale
