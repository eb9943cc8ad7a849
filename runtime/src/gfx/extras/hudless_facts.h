#pragma once
// The facts of the frame the HUD-less selection judges each draw's colour target by: what the
// present path last showed (the window texture, its formats, the region presented) and the
// evaluated picture's size. Published by the present side, read by the draw replay.
#include "gfx/extras/hudless.h"

namespace zelk::extras {

struct HudlessFacts {
    HudlessFrame frame;
    uint32_t window_texture_id = 0; // the texture last presented (0: none yet)
};
void publish_hudless_facts(const HudlessFacts& facts);
HudlessFacts hudless_facts();

} // namespace zelk::extras
