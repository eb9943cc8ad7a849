#pragma once
// The window and platform library layer of play mode on SDL2: start-up, the one game window,
// its fullscreen modes and displays, the window queries, the frame limiter holder and the
// host's firmware texts.
#include "gfx/present/frame_limiter.h"

#include <atomic>
#include <cstdint>
#include <string>

struct SDL_Window;

namespace zelk::play {

using FrameLimiter = gfx::FrameLimiter;
// After a window switch or move the pacing starts over from the next frame (FrameLimiter::resync).
void reset_limiter_timing();

struct PlatformOptions {
    bool gamepads = true;
};
struct WindowRequest {
    std::string title; // empty: "zelk"
    uint32_t width = 1280, height = 720;
    bool resizable = true;
    bool hidden = false;
};

enum WindowMode : int { kWindowed = 0, kBorderless = 1, kExclusive = 2 };
const char* window_mode_name(int mode);
int window_mode_from_name(const std::string& name);

bool platform_init(const PlatformOptions& options);
bool platform_up();
bool create_window(const WindowRequest& request);
// Why the last create_window failed, for the player's message: SDL2 without any video driver
// (a build that leaves it out), no desktop display to open a window on, or another reason (the
// log has SDL's own text).
enum class WindowFailure { none, no_video_driver, no_display, other };
WindowFailure last_window_failure();
SDL_Window* game_window();
FrameLimiter* frame_limiter();

// Fullscreen changes pump events until SDL reports the new state, at most 2000 ms.
bool set_fullscreen(int mode, int width, int height, float refresh);
// With a window only; exclusive refused falls back to borderless.
void set_window_mode(const std::string& name);
bool move_to_display(int display);
bool set_window_size(int width, int height);
// The drawable's size in pixels; 0 x 0 without window, while minimised or on failure.
void window_pixel_size(int* width, int* height);
int current_window_mode();
bool window_minimized();
bool window_focused();
float display_refresh_rate();
void set_text_input(bool on);
bool relative_mouse_enabled();
uint64_t sdl_ticks();
float window_pixel_density();

// Firmware description from /sys/class/dmi/id/<file>, trimmed and lower-cased; empty when absent.
std::string bios_text(const char* dmi_file);
std::string trim_lower(const std::string& text);

// Removes every gamepad table entry with the device id; the others keep their order.
void remove_gamepad_entry(uint32_t device_id);
// Tears the platform layer down when it is up (window, gamepads, library).
void shut_down_platform();

} // namespace zelk::play
