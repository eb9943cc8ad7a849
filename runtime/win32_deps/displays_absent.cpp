// The host's display list for the Windows build: it reads SDL's modes, and SDL2 is not part of
// this build (sdl_absent.cpp), so no display is listed and no monitor size is known; the option
// rows then show only "Automatic" and no monitor-sized output choice.
#include "play/host_displays.h"

namespace zelk::play {

std::vector<HostDisplay> host_displays() {
    return {};
}

bool monitor_pixel_size(int32_t* width, int32_t* height) {
    if (width) *width = 0;
    if (height) *height = 0;
    return false;
}

} // namespace zelk::play
