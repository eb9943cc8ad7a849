/*
 * Lists the displays and finds the mode of the one holding the game window, asking SDL afresh on
 * each call and caching nothing.
 */
#include "play/host_displays.h"

#include <cmath>

#include <SDL2/SDL.h>

#include "play/platform_layer.h"

namespace zelk::play {

std::vector<HostDisplay> host_displays() {
    std::vector<HostDisplay> out;
    if (!SDL_WasInit(SDL_INIT_VIDEO)) return out;
    const int count = SDL_GetNumVideoDisplays();
    // SDL reports an error as a negative count, which skips the loop and gives an empty list.
    for (int i = 0; i < count; ++i) {
        HostDisplay d;
        const char* name = SDL_GetDisplayName(i);
        // SDL may return null, which std::string must not be given.
        d.name = name ? name : "";
        SDL_DisplayMode mode;
        // A display without a readable mode stays in the list, so positions still match SDL's
        // indices.
        if (SDL_GetCurrentDisplayMode(i, &mode) == 0) {
            d.has_mode = true;
            d.width = mode.w;
            d.height = mode.h;
            d.refresh_hz = float(mode.refresh_rate);
        }
        out.push_back(std::move(d));
    }
    return out;
}

bool monitor_pixel_size(int32_t* width, int32_t* height) {
    *width = *height = 0;
    SDL_Window* w = game_window();
    if (!w) return false;
    const int display = SDL_GetWindowDisplayIndex(w);
    SDL_DisplayMode mode;
    if (display < 0 || SDL_GetCurrentDisplayMode(display, &mode) != 0) return false;
    // Density 1: 2.26 reports none.
    *width = int32_t(mode.w * 1.0 + 0.5);
    *height = int32_t(mode.h * 1.0 + 0.5);
    return *width > 0 && *height > 0;
}

} // namespace zelk::play
