#pragma once
// Which glyph each of the game's button-prompt cells shows for the prompt style in effect: a
// host pad button of the player's [padmap] (Xbox or PlayStation), the key bound to the button's
// action (keyboard), the position dots re-marked for the host pad, or the game's own glyph (the
// empty name).
#include "hid/play_settings.h"

#include <cstdint>
#include <string>

namespace zelk::port {

inline constexpr int kGlyphSlots = 20;
inline constexpr int kButtonDpad = 10, kButtonTwoFaces = 11;

struct GlyphSlot {
    uint32_t code_point;
    int button;        // console button index (11: two face positions)
    uint8_t positions; // face positions the game's glyph marks: 1 top, 2 right, 4 bottom, 8 left
};
const GlyphSlot& glyph_slot(int slot);

const char* prompt_style_name(uint8_t style);
// The host glyph of a console button for style 1 (xbox) or 2 (playstation).
std::string glyph_name(uint8_t style, const uint64_t padmap[16], bool label_abxy, int button);
// The input bound to the action that presses the button, searched from the given context.
bool key_binding_for_button(const hid::PlaySettings& settings, int context, int button, hid::BoundInput* out);
// Pad kind of the first connected pad for the keyboard style's fallback: 2 PlayStation, 3
// console, another value any other pad, -1 none. install_prompt_glyph_hooks sets the host's
// open pads (hid::first_open_pad_kind, frame thread) when no other source is set.
void set_first_pad_kind_source(int (*source)());
std::string slot_glyph_name(const hid::PlaySettings& settings, uint8_t style, int slot);
// Whether [qorn] pager_dpad covers the font's size class ("normal", "small", "large").
bool pager_dpad_covers(const std::string& pager_dpad, const char* size_class);

// Hands glyph_name and key_binding_for_button to the input layer's prompt icons.
void install_prompt_glyph_hooks();

} // namespace zelk::port
