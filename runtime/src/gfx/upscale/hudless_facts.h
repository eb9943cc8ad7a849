#pragma once
// The facts of the frame the HUD-less selection judges each draw's colour target by: what the
// present path last showed (the window texture, its formats, the region presented) and the
// evaluated picture's size. Published by the present side (the HUD-less hand-off), read by the
// draw replay; the accepted target is the hand-off's, read at each question.
#include "gfx/upscale/hudless.h"

#include <cstdint>
#include <vector>

namespace zelk::gfx::upscale {

struct HudlessFacts {
    HudlessFrame frame;
    uint32_t window_texture_id = 0;   // the texture last presented (0: none yet)
    std::vector<uint32_t> window_ids; // the window's textures (the game's presented set)
};
void publish_hudless_facts(const HudlessFacts& facts);
HudlessFacts hudless_facts();
// The present path's part: the window texture shown and the region of it presented; the
// evaluated picture's size and the accepted target stay as they were published.
void note_window_present(uint32_t texture_id, uint32_t nvn_format, uint32_t vk_format,
                         uint32_t table_vk_format, uint32_t region_width, uint32_t region_height);
// The window's textures, as the present knows them.
void note_window_textures(const std::vector<uint32_t>& ids);
// One of the window's textures, or the one last presented.
bool is_window_texture_id(uint32_t id);

} // namespace zelk::gfx::upscale
