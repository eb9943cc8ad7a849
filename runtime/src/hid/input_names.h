#pragma once
// Names of bound inputs: the display name (menus and "controls.ini"), the "kbm/" icon name, the
// short key-cap label, and the reading of an input name from the file. Key names are the host's
// scancode names.
#include "hid/play_settings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::hid {

// A key's host name, "Mouse1".."Mouse5", "WheelUp"/"WheelDown"; empty when there is none.
std::string input_display_name(const BoundInput& input);
// "kbm/" and the display name in lower case; empty when the display name is.
std::string input_key_name(const BoundInput& input);
// Lower case with spaces and tabs removed: the form key names are compared in.
std::string compact_key_name(std::string_view text);
// At most three characters, or one control character (codes 1-8) for a symbol.
std::string short_key_label(std::string_view lower_name);
// An input name as the file writes it (any case; key names also without their spaces).
std::optional<BoundInput> parse_bound_input(std::string_view name);

// 8-bit coverage of a key cap.
struct CoverageImage {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
};
struct GlyphSegment {
    float x0, y0, x1, y1;
};
struct GlyphRing {
    float cx, cy, radius, half_width;
};
struct GlyphStrokes {
    std::vector<GlyphSegment> segments;
    float segment_half_width = 0;
    std::vector<GlyphRing> rings;
};
// A copy of the image with the strokes cut out (16 samples per pixel).
CoverageImage carve_glyph_strokes(const CoverageImage& image, const GlyphStrokes& strokes);

// Sheet entry of a prompt button: 0-9 as they are, 11 at 14; none for the rest.
std::optional<int> glyph_sheet_entry(int button_index);

// The prompt font's text layout of the game port layer, reached through a slot.
struct KeyCapLabelContext {
    const void* font = nullptr;
    float x = 0, y = 0, width = 0, height = 0;
    uint32_t colour = 0xFFFFFFFF;
};
using LayoutPromptText = void (*)(const void* font, std::string_view text, float x, float y, float max_width,
                                  float max_height, float factor, uint32_t colour);
void set_layout_prompt_text(LayoutPromptText layout);
// Lays the label out in 0.7 of the cap's width and 0.5 of its height; false without a layout.
bool draw_key_cap_label(const KeyCapLabelContext& context, std::string_view text);

} // namespace zelk::hid
