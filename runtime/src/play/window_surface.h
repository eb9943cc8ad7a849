#pragma once
// The game window's part in the graphics device bring-up: installs the gfx window stage over the
// play layer's SDL2 window (its Vulkan instance extensions, its surface and its drawable size).
namespace zelk::play {

// Called once the window exists; the stage reads the window at each call, so a window made again
// keeps it.
void install_window_stage();

} // namespace zelk::play
