#pragma once
// The button-prompt style in effect each frame: [prompts] style, with "auto" following the
// device the player used last and the kind of the connected pad.
#include <cstdint>

namespace zelk::hid {

struct PlaySettings;

inline constexpr uint8_t kPromptConsole = 0, kPromptXbox = 1, kPromptPlayStation = 2, kPromptKeyboard = 3,
                         kPromptAuto = 4;

// The kind of the first open pad (host_gamepads' kinds), -1 without one. Frame thread.
int first_open_pad_kind();

// A concrete style (0..3) for `style`: 0..3 stay; auto (and anything else) takes the last pad's
// kind when the last device was a pad (last_device 2), the keyboard when it was the keyboard or
// the mouse (1) or when no pad is connected (first_pad_kind -1), else the first pad's kind. A pad
// kind maps to PlayStation for 2, console for 3, else Xbox.
uint8_t resolve_prompt_style(uint8_t style, uint8_t last_device, uint32_t last_pad_kind, int first_pad_kind);

// Resolves the style from the play host's last device and the open pads, publishes it
// (set_prompt_style) and logs "button prompts: %s" when it changes. Frame thread.
void update_prompt_style(const PlaySettings& settings);

} // namespace zelk::hid
