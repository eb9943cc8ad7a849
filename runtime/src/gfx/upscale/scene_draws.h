#pragma once
// The upscalers' and frame generation's observer of the game's draws (the replay's draw
// observer): the G-buffer draw's camera and depth target, the temporal upscale of the scene the
// tone-map draw samples, the frame's HUD-less capture chosen among the blended draws' colour
// targets, and the game's DLSS evaluations. The back end's start registers it. Render thread only.
#include "gfx/nvn/replay/draw_observer.h"

namespace zelk::gfx::upscale {

nvn::DrawObserver draw_observer();
// The G-buffer pass's depth target the temporal upscale reads, or null.
nvn::Texture* scene_depth_texture();

} // namespace zelk::gfx::upscale
