#pragma once
// The glyph patch's reach into the game's textures: the registry walk that finds a font's
// sheet textures, and the block reads and writes of a cell's region, by texture id.
#include "port/prompt_glyphs.h"

namespace zelk::port {

// The operations over the texture code's registry (what read_port_settings hands the patch).
GlyphTextureOps texture_glyph_ops();

} // namespace zelk::port
