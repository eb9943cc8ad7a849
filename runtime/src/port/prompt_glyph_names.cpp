/*
 * Turns a button-prompt slot into the name of the glyph to draw there, where an empty name keeps
 * the game's own glyph. slot_glyph_name takes the slot's row and branches on the prompt style: the
 * pad styles search the player's padmap backwards, from console button to host button, while the
 * keyboard style looks for a bound key first and then falls back to the first pad's style. The
 * only changing state is the pad-kind source, which install_prompt_glyph_hooks fills in if it is
 * still unset.
 */
#include "port/prompt_glyph_names.h"

#include "hid/input_names.h"
#include "hid/prompt_icons.h"
#include "hid/prompt_style.h"

#include <algorithm>
#include <cctype>

namespace zelk::port {
namespace {

// The order matters: callers address cells by index, and update_cells picks out slots 10 and 13 as
// right and left. Positions add up as bits, so 6 marks right (2) and bottom (4).
constexpr GlyphSlot kSlots[kGlyphSlots] = {
    {0xE0E0, 0, 0},   {0xE0E1, 1, 0},  {0xE0E2, 2, 0},   {0xE0E3, 3, 0},  {0xE0E4, 4, 0},
    {0xE0E5, 5, 0},   {0xE0E6, 6, 0},  {0xE0E7, 7, 0},   {0xE0EF, 8, 0},  {0xE0F0, 9, 0},
    {0xE0AB, 0, 2},   {0xE0AC, 1, 4},  {0xE0AD, 2, 1},   {0xE0AE, 3, 8},  {0xE0CA, 11, 6},
    {0xE0CB, 11, 10}, {0xE0CC, 11, 3}, {0xE0CD, 11, 12}, {0xE0CE, 11, 5}, {0xE0CF, 11, 9}};
constexpr uint64_t kButtonBits[11] = {0x1, 0x2, 0x4, 0x8, 0x40, 0x80, 0x100, 0x200, 0x400, 0x800, 0x2000};
constexpr const char* kXbox[10] = {"xbox/a",  "xbox/b",  "xbox/x",  "xbox/y",    "xbox/lb",
                                   "xbox/rb", "xbox/lt", "xbox/rt", "xbox/menu", "xbox/view"};
constexpr const char* kPs[10] = {"ps/cross", "ps/circle", "ps/square", "ps/triangle", "ps/l1",
                                 "ps/r1",    "ps/l2",     "ps/r2",     "ps/options",  "ps/create"};
// The console button the default layout puts on host buttons 0..9 (south, east, west, north,
// shoulders, triggers, start, back), by position and by label.
constexpr int kByPosition[10] = {1, 0, 3, 2, 4, 5, 6, 7, 8, 9};
constexpr int kByLabel[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
constexpr uint64_t kDefault = hid::kPadMapDefault;

int (*g_first_pad)() = nullptr;

// Where a host glyph's button sits on the host pad (0: not a face button).
uint8_t host_position(const std::string& name) {
    struct P {
        const char* a;
        const char* b;
        uint8_t pos;
    };
    static constexpr P kFaces[] = {{"xbox/a", "ps/cross", 4},
                                   {"xbox/b", "ps/circle", 2},
                                   {"xbox/x", "ps/square", 8},
                                   {"xbox/y", "ps/triangle", 1}};
    for (const P& p : kFaces)
        if (name == p.a || name == p.b) return p.pos;
    return 0;
}

// Dots are re-marked only where the host's faces sit differently. With label_abxy and a default
// map, slot 18 marks 5 (X top, B bottom); xbox/x sits at 8 and xbox/b at 2, so the name is
// dots/10.
std::string pad_style_name(uint8_t style, const hid::PlaySettings& s, const GlyphSlot& row) {
    if (row.positions == 0) return glyph_name(style, s.padmap, s.pad.label_abxy, row.button);
    // Console face buttons at their console positions: A right, B bottom, X top, Y left.
    static constexpr std::pair<int, uint8_t> kFaces[] = {{0, 2}, {1, 4}, {2, 1}, {3, 8}};
    uint8_t host = 0;
    for (const auto& [button, pos] : kFaces) {
        if (!(row.positions & pos)) continue;
        const uint8_t at = host_position(glyph_name(style, s.padmap, s.pad.label_abxy, button));
        // If one marked button is not on a host face button, the pattern cannot be shown with dots
        // and the game's glyph stays.
        if (!at) return {};
        host |= at;
    }
    return host == row.positions ? std::string() : "dots/" + std::to_string(host);
}

} // namespace

const GlyphSlot& glyph_slot(int slot) {
    return kSlots[std::clamp(slot, 0, kGlyphSlots - 1)];
}

const char* prompt_style_name(uint8_t style) {
    static constexpr const char* kNames[5] = {"console", "xbox", "playstation", "keyboard", "auto"};
    return style < 5 ? kNames[style] : "auto";
}

// Three passes, strongest claim first: an entry that is exactly this button, a custom entry that
// includes it, then an entry left at the default. For button 0 on an all-default map,
// kByPosition[1] is 0, so g is 1 and style 1 gives xbox/b; with label_abxy it gives xbox/a.
std::string glyph_name(uint8_t style, const uint64_t padmap[16], bool label_abxy, int button) {
    if (button == kButtonDpad) return style == 1 ? "xbox/dpad" : "ps/dpad";
    if (button < 0 || button > 9) return {};
    const uint64_t bit = kButtonBits[button];
    int g = -1;
    for (int i = 0; i < 16 && g < 0; ++i)
        if (padmap[i] == bit) g = i;
    // kDefault marks an unchanged entry and is no button mask, so its bits must not be tested
    // here.
    for (int i = 0; i < 16 && g < 0; ++i)
        if (padmap[i] != kDefault && (padmap[i] & bit)) g = i;
    for (int i = 0; i < 10 && g < 0; ++i)
        if (padmap[i] == kDefault && (label_abxy ? kByLabel : kByPosition)[i] == button) g = i;
    // Host buttons 10 to 15 can be mapped but have no entry in the name tables.
    if (g < 0 || g > 9) return {};
    return style == 1 ? kXbox[g] : kPs[g];
}

bool key_binding_for_button(const hid::PlaySettings& s, int context, int button, hid::BoundInput* out) {
    if (button < 0 || button > 10) return false;
    const uint64_t bit = kButtonBits[button];
    std::vector<int> actions;
    for (int a = 1; a < hid::kActionCount; ++a) {
        const hid::PadOutput& o = s.console[a];
        if (o.buttons == bit && o.ls_x == 0 && o.ls_y == 0 && o.rs_x == 0 && o.rs_y == 0)
            actions.push_back(a);
    }
    if (actions.empty() || s.bindings.empty()) return false;
    // The wanted context goes first, then the others in a fixed order, so a button bound only
    // elsewhere still gets a key. Profile 0 comes last and catches bindings that were hidden in
    // the others.
    for (int c : {context, 4, 1, 2, 3, 5, 0}) {
        for (int a : actions) {
            for (const hid::Binding& b : s.bindings) {
                if (b.action != a) continue;
                bool take = b.profile == c;
                // Profile 0 is the base of the other profiles: its binding counts in profile c
                // unless c binds the same input itself, even to another action.
                if (c != 0 && !take && b.profile == 0)
                    take = std::none_of(s.bindings.begin(), s.bindings.end(), [&](const hid::Binding& o) {
                        return o.profile == c && o.input == b.input;
                    });
                if (take) {
                    *out = b.input;
                    return true;
                }
            }
        }
    }
    return false;
}

void set_first_pad_kind_source(int (*source)()) {
    g_first_pad = source;
}

std::string slot_glyph_name(const hid::PlaySettings& s, uint8_t style, int slot) {
    const GlyphSlot& row = glyph_slot(slot);
    if (style == 1 || style == 2) return pad_style_name(style, s, row);
    if (style != 3) return {};
    hid::BoundInput input;
    // A two-face cell stands for no single button, so it has no key and goes straight to the pad
    // fallback.
    if (row.button != kButtonTwoFaces && key_binding_for_button(s, 4, row.button, &input))
        return hid::input_key_name(input);
    const int kind = g_first_pad ? g_first_pad() : -1;
    if (kind < 0) return {};
    if (kind == 3) return {};
    return pad_style_name(kind == 2 ? 2 : 1, s, row);
}

bool pager_dpad_covers(const std::string& pager_dpad, const char* size_class) {
    if (pager_dpad.empty() || pager_dpad == "off") return false;
    // Whole words: "all" inside "small" must not name every size.
    std::string word;
    // Runs one step past the end, where a made-up space closes the last word.
    for (size_t i = 0; i <= pager_dpad.size(); ++i) {
        const char c = i < pager_dpad.size() ? pager_dpad[i] : ' ';
        if (std::isalpha(static_cast<unsigned char>(c))) {
            word += c;
            continue;
        }
        if (word == "all" || word == size_class) return true;
        word.clear();
    }
    return false;
}

void install_prompt_glyph_hooks() {
    if (!g_first_pad) g_first_pad = hid::first_open_pad_kind;
    hid::set_prompt_glyph_hooks(
        [](uint8_t style, const uint64_t* padmap, uint8_t label_layout, uint8_t pad_input) {
            return glyph_name(style, padmap, label_layout != 0, pad_input);
        },
        [](const hid::PlaySettings& settings, uint8_t profile, uint8_t pad_input, hid::BoundInput& out) {
            return key_binding_for_button(settings, profile, pad_input, &out);
        });
}

} // namespace zelk::port
