#pragma once
// The window settings of a windowed start, taken from the play settings' display section.
#include <cstdint>
#include <string>

namespace zelk::hid {

struct WindowSettings {
    uint32_t width = 1280;
    uint32_t height = 720;
    std::string mode = "windowed";
    uint8_t vsync = 0;
    int32_t fps_limit = 60;
    uint8_t keep_aspect = 1;
    uint8_t present_mode = 3; // 3 without vsync; with vsync 2 when fps_limit is 0, else 0
};

void window_settings_from_play_settings(WindowSettings* out);

} // namespace zelk::hid
