#pragma once
// The button-prompt glyph patch: finds the game's glyph sheet textures of its three extension
// fonts, reads the game's cells once, and redraws the 20 button cells for the prompt style in
// effect whenever a cell's wanted glyph changes; at shutdown the game's cells go back.
#include "port/prompt_font.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::port {

// The game's textures as the glyph patch reaches them (the texture code provides them). Unset:
// the scan finds no texture (logged once).
struct GlyphTextureOps {
    // Ids of live block-linear BC4 textures of the sheet's size and layer count whose first
    // sheet's bytes equal `sheet` (registry order), leaving out `known`.
    std::vector<uint32_t> (*find_sheets)(uint32_t width, uint32_t height, uint32_t layers,
                                         const uint8_t* sheet, size_t sheet_size,
                                         const std::vector<uint32_t>& known) = nullptr;
    bool (*read_blocks)(uint32_t id, uint32_t layer, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                        std::vector<uint8_t>* out) = nullptr;
    bool (*write_blocks)(uint32_t id, uint32_t layer, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                         const uint8_t* blocks, size_t size) = nullptr;
};
void set_glyph_texture_ops(const GlyphTextureOps& ops);

void read_prompt_settings(void* game_host);
void patch_prompt_glyphs();
void restore_prompt_glyphs();
void reset_prompt_glyphs();

// The game's cells of the texture read into the font (with the mouse glyphs); false when a slot
// cell is not usable or cannot be read.
bool read_glyph_cells(PromptFont& font, uint32_t texture);
// One cell written: the game's blocks for the empty name (or a name that cannot be drawn),
// else the drawn glyph pasted into the game's region and encoded.
bool build_prompt_glyphs(PromptFont& font, uint32_t texture, int slot, const std::string& name);
// A PGM (P5) image "<folder>/<stem>.pgm".
bool write_glyph_dump(const std::string& folder, const std::string& stem, const GlyphImage& image);

} // namespace zelk::port
