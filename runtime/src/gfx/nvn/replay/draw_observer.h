#pragma once
// What watches the game's draws from above the replay: the upscalers and frame generation take
// the G-buffer draw's camera, upscale the scene the tone-map draw samples, take the frame's
// HUD-less capture and answer the game's DLSS evaluations. The back end's start registers the
// upscalers' observer (gfx/nvn/start/back_end_hooks.h); without one the draws are only replayed.
// Render thread only.
#include "gfx/vulkan/vk_api.h"

namespace zelk::nvn {

struct Frame;
struct ProgLayout;
struct ReplayState;
class DlssEval;
class Texture;

// The scene texture a draw samples upscaled, and the view it samples in its place.
struct SceneUpscale {
    Texture* texture = nullptr;
    VkImageView view = VK_NULL_HANDLE;
};

struct DrawObserver {
    // Whether the HUD-less check looks at draws now (frame generation takes a HUD-less capture).
    bool (*hudless_wanted)() = nullptr;
    // The HUD-less check of a draw with colour target 0 bound, while it is wanted.
    void (*hudless_draw)(ReplayState& rs) = nullptr;
    // A draw in a temporal mode: a G-buffer draw hands its camera over and keeps its depth target.
    void (*gbuffer_draw)(ReplayState& rs) = nullptr;
    // The tone-map draw in a temporal mode: the scene it samples upscaled (nothing: as it is).
    SceneUpscale (*tone_map_draw)(ReplayState& rs, const ProgLayout* layout) = nullptr;
    // A recorded DLSS evaluation, outside any pass, with nothing deferred.
    void (*evaluate_dlss)(Frame& frame, const DlssEval& eval) = nullptr;
    // Drops what the observer keeps of the draws (tear-down, tests).
    void (*reset)() = nullptr;
};
void set_draw_observer(const DrawObserver& observer);
const DrawObserver& draw_observer();

} // namespace zelk::nvn
