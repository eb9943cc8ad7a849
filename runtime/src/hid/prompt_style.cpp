/*
 * Chooses the button-prompt style from the setting, the last input device and the open pads, then
 * stores it through set_prompt_style. update_prompt_style gathers the inputs, while
 * resolve_prompt_style decides from its arguments alone.
 */
#include "hid/prompt_style.h"

#include "core/log.h"
#include "hid/host_gamepads.h"
#include "hid/play_host.h"
#include "hid/play_settings.h"
#include "hid/prompt_icons.h"

#include <vector>

namespace zelk::hid {
namespace {

constexpr const char* kStyleNames[5] = {"console", "xbox", "playstation", "keyboard", "auto"};

uint8_t style_of_pad(uint32_t kind) {
    return kind == kPadPlayStation ? kPromptPlayStation : kind == kPadConsole ? kPromptConsole : kPromptXbox;
}

// Matches no style, so the first update logs.
uint8_t g_logged = 0xFF;

} // namespace

int first_open_pad_kind() {
    const std::vector<uint32_t> pads = open_gamepad_ids();
    return pads.empty() ? -1 : int(gamepad_kind(pads.front()));
}

uint8_t resolve_prompt_style(uint8_t style, uint8_t last_device, uint32_t last_pad_kind, int first_pad_kind) {
    if (style < kPromptAuto) return style;
    if (last_device == 2) return style_of_pad(last_pad_kind);
    if (last_device == 1 || first_pad_kind < 0) return kPromptKeyboard;
    return style_of_pad(uint32_t(first_pad_kind));
}

void update_prompt_style(const PlaySettings& settings) {
    const PlayHost& host = play_host();
    const uint8_t style = resolve_prompt_style(settings.prompts.style, host.last_input_device,
                                               host.displayed_kind, first_open_pad_kind());
    set_prompt_style(style);
    if (style != g_logged) {
        g_logged = style;
        // The resolved style is 0..3, so the index stays inside the table even when the setting
        // holds an unknown number.
        log_message(LOG_INFO, "prompts", "button prompts: %s", kStyleNames[style]);
    }
}

} // namespace zelk::hid
