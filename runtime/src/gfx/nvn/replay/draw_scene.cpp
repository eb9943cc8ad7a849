/*
 * Finds the draw that tone-maps the scene and puts an upscaled picture in place of the texture it
 * samples. scene_upscale_for_draw drops the previous replacement, then, by the current upscale
 * mode, asks the registered observer for a view or records a spatial upscale itself. Either result
 * goes to set_scene_upscaled_view. The remaining hooks forward draws to the observer, and a
 * callback that is not set is skipped.
 */
#include "gfx/nvn/replay/draw_scene.h"

#include "core/log.h"
#include "gfx/nvn/bind/binding_records.h"
#include "gfx/nvn/bind/image_bindings.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/replay/dispatch_images.h"
#include "gfx/nvn/replay/draw_observer.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/submit/vk_call_worker.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_barriers.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/texture_views.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/output/spatial.h"
#include "gfx/spirv/tonemap.h"

#include <mutex>
#include <unordered_map>

namespace zelk::nvn {
namespace {

using gfx::spirv::BindingClass;
using gfx::spirv::ShaderBinding;

constexpr uint32_t kDim2D = 1, kDimRect = 4;

struct SceneState {
    SceneCounters counters;
};
SceneState& scene() {
    static SceneState s;
    return s;
}

DrawObserver g_observer;

// A mode that neither this test nor spatial_mode accepts makes scene_upscale_for_draw stop after
// clearing the old view.
bool temporal_mode(int32_t m) {
    return m == 2 || m == 3 || m == 4 || m == 6;
}
bool spatial_mode(int32_t m) {
    return m == gfx::kUpscaleFsr1 || m == gfx::kUpscaleNis;
}

bool tonemap_draw(ReplayState& rs) {
    const auto* fs = static_cast<const ShaderInfo*>(rs.stages[1]);
    return fs && tonemap_capable(fs->words, fs->key);
}

VkImageView view_2d(Texture* t) {
    ViewRequest req;
    req.type = VK_IMAGE_VIEW_TYPE_2D;
    req.level_count = 1;
    req.layer_count = 1;
    return view_for(t, req);
}

// The draw is counted before the observer answers, so the counter also includes draws for which it
// returns no view.
void temporal_for_draw(ReplayState& rs, const ProgLayout* layout) {
    if (!g_observer.tone_map_draw) return;
    SceneState& s = scene();
    ++s.counters.tone_map_draws;
    const SceneUpscale up = g_observer.tone_map_draw(rs, layout);
    if (up.view) {
        set_scene_upscaled_view(up.texture, up.view);
    }
}

// Walks the layout's bindings for the first sampled, non-array 2D texture that does not share
// storage with the depth target, and upscales it to the size of colour target 0.
void spatial_for_draw(ReplayState& rs, const ProgLayout* layout) {
    SceneState& s = scene();
    Texture* target = rs.colors[0].texture.get();
    gpu::TexGpu* tg = usable_texture_gpu(target);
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
        gpu::TexGpu* g = usable_texture_gpu(t);
        if (!g || (depth && same_texture_storage(t, depth))) continue;
        // The first such texture is the candidate; only it is considered.
        const gfx::output::Size2 in{g->width, g->height}, outsz{tg->width, tg->height};
        // Gives up only when both dimensions reach the target: 1920x1080 into 1920x1080 returns,
        // while 1280x720 goes on.
        if (in.width >= outsz.width && in.height >= outsz.height) return;
        gfx::output::SpatialUpscaler* up = gfx::output::scene_upscaler(*dev, in, outsz);
        if (!up) return;
        // The transition in readable_view and the upscale are recorded outside the draw's pass, so
        // it ends first. The returns above leave it open.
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
            // Makes the draw bind its descriptors again; otherwise sets bound earlier could still
            // name the original texture.
            rs.bound_state_flags |= kBoundDescriptors;
        }
        return;
    }
}

} // namespace

void set_draw_observer(const DrawObserver& observer) {
    g_observer = observer;
}

const DrawObserver& draw_observer() {
    return g_observer;
}

// Null covers a missing texture, one marked no_image and one without an image handle, so callers
// need a single test.
gpu::TexGpu* usable_texture_gpu(Texture* t) {
    gpu::TexGpu* g = t ? ensure_texture_gpu(t) : nullptr;
    return g && !g->no_image && g->image.image ? g : nullptr;
}

// Content is brought up to date before the transition, so the image is left in its sampled layout
// when the view is used.
VkImageView readable_view(Texture* t, Frame& frame) {
    ensure_texture_content(t, frame);
    gpu::TexGpu* g = usable_texture_gpu(t);
    if (!g) return VK_NULL_HANDLE;
    transition_texture(t, frame, sampled_layout(*g));
    return view_2d(t);
}

// Answers are cached by key alone, so one key must always stand for the same words. The lock is
// not held during the search: two threads may both analyse a new shader, and each stores its
// result.
bool tonemap_capable(const std::vector<uint32_t>& words, const std::string& key) {
    static std::mutex mutex;
    static std::unordered_map<std::string, bool> answers;
    {
        std::lock_guard lock(mutex);
        if (auto it = answers.find(key); it != answers.end()) return it->second;
    }
    gfx::spirv::Words out;
    // The limit is in bytes: 16384 words still reach find_tonemap, 16385 go straight to
    // make_hdr_tonemap. The generated words are discarded; only success counts.
    bool yes = words.size() * 4 <= 65536 && gfx::spirv::find_tonemap(words, out);
    if (!yes) yes = gfx::spirv::make_hdr_tonemap(words, 2.0f, out);
    std::lock_guard lock(mutex);
    answers[key] = yes;
    return yes;
}

void capture_gbuffer_camera(ReplayState& rs) {
    if (g_observer.gbuffer_draw) g_observer.gbuffer_draw(rs);
}

void scene_upscale_for_draw(ReplayState& rs, const ProgLayout* layout) {
    // Cleared before any early return, so a draw that is not upscaled cannot inherit the view of
    // an earlier one.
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
    return g_observer.hudless_wanted && g_observer.hudless_wanted();
}

void hudless_check_for_draw(ReplayState& rs) {
    if (!rs.color_count || !rs.colors[0].texture || !rs.frame || !hudless_check_wanted()) return;
    if (g_observer.hudless_draw) g_observer.hudless_draw(rs);
}

// The reference stays valid across reset_draw_scene, which assigns into the same static object.
SceneCounters& scene_counters() {
    return scene().counters;
}

// The observer stays registered and is told to reset itself; tonemap_capable keeps its cached
// answers.
void reset_draw_scene() {
    scene() = SceneState{};
    set_scene_upscaled_view(nullptr, VK_NULL_HANDLE);
    if (g_observer.reset) g_observer.reset();
}

} // namespace zelk::nvn
