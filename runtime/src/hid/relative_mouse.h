#pragma once
// Relative mouse mode of the play window. SDL2's mode is global, so the play layer registers
// its window here; without one there is nothing to capture the mouse for.
struct SDL_Window;

namespace zelk::hid {

void set_play_window(SDL_Window* window);
SDL_Window* play_window();
// False without a play window, or with a warning when SDL refuses.
bool set_relative_mouse(bool on);

} // namespace zelk::hid
