#pragma once
// HDR rewrites of the game's tone-map fragment shader, recognised by its shape: highlights
// above SDR white survive into the HDR output instead of being squeezed by the lookup.
#include "gfx/spirv/spirv_words.h"

namespace zelk::gfx::spirv {

// Shaders that map colour through a 3D lookup texture: the lookup result is scaled by
// max(input, 1) per channel.
bool find_tonemap(WordSpan module, Words& out);
// Shaders whose channels pass a fixed scale and bias before the lookup: near-white outputs
// are scaled by up to `peak_ratio` as the scene value exceeds 1.
bool make_hdr_tonemap(WordSpan module, float peak_ratio, Words& out);

} // namespace zelk::gfx::spirv
