#pragma once
// Drawing one prompt glyph cell from a glyph name, on the CPU, starting from the game's own cell
// of the slot: pad glyphs cut out of the game's button shape, keycaps with a label cut out,
// the font's own mouse glyphs, the position dots re-marked from the game's four position cells,
// and a D-pad drawn from scratch.
#include "hid/input_names.h"
#include "port/prompt_font.h"

#include <string>

namespace zelk::port {

struct InkBox {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};
// The smallest box of pixels at 16 or more.
InkBox glyph_bounds(const GlyphImage& image);
// The source moved sideways so that its ink is centred on the target box.
GlyphImage center_glyph_image(const GlyphImage& source, const InkBox& target);
GlyphImage draw_keycap(uint32_t width, uint32_t height, float x0, float y0, float x1, float y1, float radius);

struct StrokeGlyph {
    float advance;
    const char* strokes;
};
const StrokeGlyph* stroke_glyph(char c);
void layout_prompt_text(hid::GlyphStrokes& shapes, const std::string& text, float cx, float cy,
                        float max_width, float max_height, float k);

bool draw_prompt_glyph(const PromptFont& font, int slot, const std::string& name, GlyphImage* out);

} // namespace zelk::port
