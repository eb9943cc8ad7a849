/*
 * Keeps the play window in an atomic pointer, readable from another thread without a lock, and
 * switches SDL's relative mouse mode on or off only while that pointer is set.
 */
#include "hid/relative_mouse.h"

#include "core/log.h"

#include <SDL2/SDL.h>

#include <atomic>

namespace zelk::hid {

namespace {
std::atomic<SDL_Window*> g_window{nullptr};
}

void set_play_window(SDL_Window* window) {
    g_window.store(window);
}
SDL_Window* play_window() {
    return g_window.load();
}

bool set_relative_mouse(bool on) {
    if (!g_window.load()) return false;
    if (SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE) != 0) {
        log_message(LOG_WARN, "platform", "set_relative_mouse(%d) failed: %s", on ? 1 : 0, SDL_GetError());
        return false;
    }
    return true;
}

} // namespace zelk::hid
