#pragma once
// What the upscalers and frame generation take from a game's draws: the camera of the G-buffer
// draw, the scene texture of the tone-map draw (upscaled first, the draw then samples the
// upscaled image: bind/image_bindings.h's upscaled view) and the frame's HUD-less capture, the
// colour target a blended draw is about to put the user interface on. The spatial upscalers run
// here; the temporal ones and frame generation watch the draws through the draw observer
// (draw_observer.h). Render thread only.
#include "gfx/vulkan/vk_api.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::nvn {

struct Frame;
struct ReplayState;

class Texture;
struct ProgLayout;
struct ShaderInfo;
namespace gpu {
struct TexGpu;
}

// Whether a fragment shader holds a tone-map the HDR output can rewrite (cached by shader key).
bool tonemap_capable(const std::vector<uint32_t>& words, const std::string& key);

// The G-buffer draw (four or more colour targets and a depth target, a camera block in vertex
// uniform slot 0) hands its camera to the temporal upscaler and keeps its depth target.
void capture_gbuffer_camera(ReplayState& rs);

// The tone-map draw: the temporal upscaler's look at it, or in a spatial mode the scene texture
// upscaled to the target's size. Clears the last draw's result first.
void scene_upscale_for_draw(ReplayState& rs, const ProgLayout* layout);

// The frame-generation capture check on colour target 0.
void hudless_check_for_draw(ReplayState& rs);
// Whether hudless_check_for_draw looks at draws now (frame generation takes a hudless capture).
bool hudless_check_wanted();

// A texture's GPU side when it has an image to sample (made first), else null.
gpu::TexGpu* usable_texture_gpu(Texture* texture);
// Brings a texture up to date and into its shader-read layout, outside any pass: its 2D view.
VkImageView readable_view(Texture* texture, Frame& frame);

struct SceneCounters {
    uint64_t tone_map_draws = 0, spatial_upscales = 0, hudless_rejected = 0, hudless_taken = 0;
};
SceneCounters& scene_counters();
// Drops the kept references (tear-down, tests).
void reset_draw_scene();

} // namespace zelk::nvn
