#pragma once
// Button-prompt glyphs drawn by the input layer: small BC7 sRGB textures are redrawn by its
// callback and encoded again, and all of them are prepared anew when the callback changes.
#include "gfx/nvn/textures/texture_layout.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelk::nvn {
class Texture;

struct GlyphDesc {
    uint32_t width = 0, height = 0;
    const uint8_t* data = nullptr; // the texture's storage
    uint64_t size = 0;
};
// Draws width x height RGBA8 texels into rgba_out; false leaves the game's content.
using PromptGlyphFn = bool (*)(const GlyphDesc& desc, uint8_t* rgba_out, void* user);

// Installs or replaces (null: removes) the callback; every prompt texture is prepared again.
void set_prompt_glyph_callback(PromptGlyphFn fn, void* user);
// Whether the texture may carry a prompt glyph: BC7 sRGB, one level and layer, depth 1, at
// most 128 x 128, one sample.
bool prompt_glyph_texture(const TextureLayout& layout, int32_t samples);
// The callback's pixels of the texture, BC7-encoded at preset 5 into out (its whole range);
// false without a callback, without data, or when it declines.
bool render_prompt_glyph(const Texture& texture, const uint8_t* storage, uint32_t width, uint32_t height,
                         std::vector<uint8_t>& out);
// Marks every registered prompt texture written, so that it is prepared again.
void refresh_prompt_textures();
// Puts refresh_prompt_textures into the input layer's slot (once).
void install_prompt_texture_refresh();

} // namespace zelk::nvn
