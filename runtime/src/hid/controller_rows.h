#pragma once
// The "Gamepad" tab of the play-settings panel: the [pad] rows of the panel's working copy as
// Dear ImGui rows, the menus' pad-button table, then the state of the open gamepads. The menus
// place it on their Controls page.
#include "hid/play_settings.h"

#include <functional>
#include <string>

namespace zelk::hid {

struct GamepadPanelStatus {
    int open_count = 0;
    std::string names; // the open pads' names as one text
    bool gyro = false, rumble = false;
    std::function<void()> draw_pad_button_table; // the menus' table (empty: none)
};

// Draws the rows into the current window; gives true when a row changed the working copy.
bool draw_gamepad_rows(PlaySettings& working, const GamepadPanelStatus& status);

// The status of the host's open pads, from the gamepad table.
GamepadPanelStatus gamepad_panel_status();

} // namespace zelk::hid
