// Input names. Key names come from SDL's scancode table, which needs no SDL_Init.
#include "hid/input_names.h"

#include "core/config.h"

#include <SDL2/SDL_keyboard.h>
#include <SDL2/SDL_scancode.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>

namespace zelk::hid {
namespace {

// Ties a scancode name to the text or symbol code drawn on its key cap.
struct LabelRow {
    const char* name;
    const char* label;
};
// Names are compared whole and in lower case, so a name in any other case misses the table. Keys
// may share a label: both shifts give code 3, and backspace and the left arrow both give code 5.
constexpr LabelRow kLabels[] = {
    {"return", "\x01"},      {"keypad enter", "\x01"}, {"space", "\x02"},     {"left shift", "\x03"},
    {"right shift", "\x03"}, {"tab", "\x04"},          {"backspace", "\x05"}, {"left", "\x05"},
    {"up", "\x06"},          {"down", "\x07"},         {"right", "\x08"},     {"escape", "ESC"},
    {"left ctrl", "CTL"},    {"right ctrl", "CTL"},    {"left alt", "ALT"},   {"right alt", "ALT"},
    {"delete", "DEL"},       {"insert", "INS"},        {"home", "HOM"},       {"end", "END"},
    {"page up", "PGU"},      {"page down", "PGD"},
};

// Null until a layout is set; atomic so that setting and drawing may happen on different threads.
std::atomic<LayoutPromptText> g_layout{nullptr};

// Projects the point onto the segment's line and clamps the foot to the two ends. Past an end the
// distance is measured to that end point, which gives strokes round caps.
float segment_distance(float px, float py, const GlyphSegment& s) {
    const float dx = s.x1 - s.x0, dy = s.y1 - s.y0;
    const float len2 = dx * dx + dy * dy;
    // A segment of zero length would divide by zero; with t at 0 it acts as a dot at its start.
    float t = len2 > 0 ? ((px - s.x0) * dx + (py - s.y0) * dy) / len2 : 0.0f;
    t = std::clamp(t, 0.0f, 1.0f);
    return std::hypot(px - (s.x0 + t * dx), py - (s.y0 + t * dy));
}

} // namespace

std::string input_display_name(const BoundInput& input) {
    switch (input.kind) {
    case 1: {
        // Code 0 is SDL's unknown scancode, and the upper bound keeps the cast inside SDL's table.
        // A scancode in range that has no name also yields an empty string.
        if (input.code <= 0 || input.code >= SDL_NUM_SCANCODES) return "";
        return SDL_GetScancodeName(static_cast<SDL_Scancode>(input.code));
    }
    case 2:
        return "Mouse" + std::to_string(input.code);
    case 3:
        return input.code > 0 ? "WheelUp" : "WheelDown";
    default:
        return "";
    }
}

std::string input_key_name(const BoundInput& input) {
    std::string name = input_display_name(input);
    return name.empty() ? "" : "kbm/" + to_lower_ascii(std::string(name));
}

std::string compact_key_name(std::string_view text) {
    std::string out;
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char above 127 can be.
    for (char c : text)
        if (c != ' ' && c != '\t') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The first rule that fits wins: the table, a lone letter or digit, a function key, a keypad
// digit, then the first three letters or digits of whatever is left. "f12" gives "F12" and
// "scrolllock" gives "SCR"; a name of punctuation alone gives an empty label.
std::string short_key_label(std::string_view name) {
    for (const LabelRow& row : kLabels)
        if (name == row.name) return row.label;
    auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0])))
        return std::string(1, upper(name[0]));
    if (name.size() <= 3 && !name.empty() && name[0] == 'f') {
        std::string rest(name.substr(1));
        if (!rest.empty() && std::all_of(rest.begin(), rest.end(),
                                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            return "F" + rest;
    }
    // Must come before the general rule, which would turn "keypad 7" into "KEY" instead of "7".
    if (name.size() == 8 && name.substr(0, 7) == "keypad " &&
        std::isdigit(static_cast<unsigned char>(name[7])))
        return std::string(1, name[7]);
    std::string out;
    for (char c : name)
        if (std::isalnum(static_cast<unsigned char>(c)) && out.size() < 3) out += upper(c);
    return out;
}

std::optional<BoundInput> parse_bound_input(std::string_view raw) {
    const std::string_view name = trim_ini(raw);
    const std::string l = to_lower_ascii(std::string(name));
    // Digits outside 1 to 5 fall through to the key lookup, so "mouse6" ends as no input.
    if (l.size() == 6 && l.compare(0, 5, "mouse") == 0 && l[5] >= '1' && l[5] <= '5')
        return BoundInput{2, l[5] - '0'};
    if (l == "wheelup") return BoundInput{3, 1};
    if (l == "wheeldown") return BoundInput{3, -1};
    if (name.empty()) return std::nullopt;
    // SDL needs a terminated string, which a view does not promise. Its lookup ignores case but
    // wants the spaces in place.
    const std::string text(name);
    if (SDL_Scancode code = SDL_GetScancodeFromName(text.c_str()); code != SDL_SCANCODE_UNKNOWN)
        return BoundInput{1, static_cast<int32_t>(code)};
    // Second try without spaces, so "leftshift" finds "Left Shift". The lowest matching scancode
    // wins.
    const std::string compact = compact_key_name(name);
    for (int code = 1; code < 512 && code < SDL_NUM_SCANCODES; ++code) {
        const char* host = SDL_GetScancodeName(static_cast<SDL_Scancode>(code));
        if (host && *host && compact_key_name(host) == compact) return BoundInput{1, code};
    }
    return std::nullopt;
}

// Expects width * height coverage bytes, row by row, with the strokes in the same pixel
// coordinates.
CoverageImage carve_glyph_strokes(const CoverageImage& image, const GlyphStrokes& strokes) {
    CoverageImage out = image;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const uint8_t c = image.pixels[static_cast<size_t>(y) * image.width + x];
            if (c == 0) continue;
            int covered = 0;
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) {
                    // Samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel on each axis.
                    const float px = (i + 0.5f) / 4 + x, py = (j + 0.5f) / 4 + y;
                    bool hit = false;
                    for (const GlyphSegment& s : strokes.segments)
                        if (segment_distance(px, py, s) <= strokes.segment_half_width) hit = true;
                    for (const GlyphRing& r : strokes.rings)
                        if (std::fabs(std::hypot(px - r.cx, py - r.cy) - r.radius) <= r.half_width)
                            hit = true;
                    // Adds at most 1 per sample, so overlapping strokes are not cut out twice.
                    covered += hit;
                }
            // With 4 of 16 samples covered, a coverage of 200 becomes 12 * 200 / 16 = 150; with
            // all 16 it becomes 0.
            out.pixels[static_cast<size_t>(y) * image.width + x] =
                static_cast<uint8_t>((16 - covered) * c / 16);
        }
    return out;
}

std::optional<int> glyph_sheet_entry(int button_index) {
    if (button_index >= 0 && button_index <= 9) return button_index;
    if (button_index == 11) return 14;
    return std::nullopt;
}

void set_layout_prompt_text(LayoutPromptText layout) {
    g_layout.store(layout);
}

bool draw_key_cap_label(const KeyCapLabelContext& c, std::string_view text) {
    // One load into a local, so a layout cleared meanwhile cannot turn null between the test and
    // the call.
    LayoutPromptText layout = g_layout.load();
    if (!layout) return false;
    layout(c.font, text, c.x, c.y, 0.7f * c.width, 0.5f * c.height, 0.62f, c.colour);
    return true;
}

} // namespace zelk::hid
