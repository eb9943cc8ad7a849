#pragma once
// The host's displays as SDL2 reports them: names in SDL's order, each one's current mode and
// the display that holds the game's window. SDL2 2.26 has no pixel density, so a monitor's
// pixel size is its current mode's size.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::play {

struct HostDisplay {
    std::string name;
    bool has_mode = false;
    int32_t width = 0, height = 0;
    float refresh_hz = 0;
};
// Empty while the video subsystem is not up.
std::vector<HostDisplay> host_displays();
// The current mode of the display that holds the window; false (0 x 0) without a window,
// display or mode.
bool monitor_pixel_size(int32_t* width, int32_t* height);

} // namespace zelk::play
