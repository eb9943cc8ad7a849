// SDL2 behind the play layer's window calls. SDL2 has no per-window relative mouse or text
// input, no window sync and no fullscreen-mode query: the global calls stand in, fullscreen
// states come from the window flags and a mode change is pumped until the flags follow.
#include "play/platform_layer.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/present/fps_limit.h"
#include "hid/host_gamepads.h"
#include "hid/relative_mouse.h"
#include "platform/desktop_display.h"
#include "platform/process.h"
#include "platform/processor.h"
#include "play/host_pumps.h"
#include "play/window_surface.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <algorithm>
#include <atomic>
#include <cctype>

namespace zelk::play {
namespace {

// Atomic, so the state can be read from any thread without a lock. A pointer read from g_window
// does not keep the window alive.
std::atomic<bool> g_sdl_up{false};
std::atomic<SDL_Window*> g_window{nullptr};
// Cleared at the start of each create_window, so it describes the latest attempt only.
std::atomic<WindowFailure> g_window_failure{WindowFailure::none};

// SDL_VIDEODRIVER may name a driver that needs no display (tests use "dummy").
WindowFailure classify_window_failure() {
    // The order matters: an SDL without video drivers fails whatever the desktop offers, so it is
    // tested before the display.
    if (SDL_GetNumVideoDrivers() <= 0) return WindowFailure::no_video_driver;
    const std::optional<std::string> driver = platform::get_env("SDL_VIDEODRIVER");
    // A missing display is blamed only when SDL_VIDEODRIVER is unset or empty, since a named
    // driver may not need one.
    if ((!driver || driver->empty()) && !platform::desktop_display_present())
        return WindowFailure::no_display;
    return WindowFailure::other;
}

// Longest time set_fullscreen pumps events while it waits for the window flags to change.
constexpr uint64_t kFullscreenWaitMs = 2000;

} // namespace

// A number outside 0 to 2 reads as windowed, matching the fallback of window_mode_from_name.
const char* window_mode_name(int mode) {
    static const char* const names[] = {"windowed", "borderless", "exclusive"};
    return mode >= 0 && mode <= 2 ? names[mode] : "windowed";
}

// The match is exact and case-sensitive; "Borderless" gives windowed.
int window_mode_from_name(const std::string& name) {
    if (name == "borderless") return kBorderless;
    if (name == "exclusive") return kExclusive;
    return kWindowed;
}

bool platform_up() {
    return g_sdl_up.load();
}
SDL_Window* game_window() {
    return g_window.load();
}

bool platform_init(const PlatformOptions& options) {
    // A repeated call succeeds without looking at its options, so the first successful call
    // decides whether gamepads are on.
    if (g_sdl_up) return true;
    // The hints are set before SDL_Init so that the subsystems start with them. The scale of 1
    // leaves relative mouse motion as it is, and the joystick hint lets pad events arrive while
    // the window has no focus.
    SDL_SetHint(SDL_HINT_MOUSE_RELATIVE_SPEED_SCALE, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    Uint32 flags = SDL_INIT_VIDEO | SDL_INIT_EVENTS;
    if (options.gamepads) flags |= SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER;
    if (SDL_Init(flags) != 0) {
        log_message(LOG_ERROR, "platform", "SDL_Init failed: %s", SDL_GetError());
        return false;
    }
    g_sdl_up = true;
    SDL_version v;
    SDL_GetVersion(&v);
    log_message(LOG_INFO, "platform", "SDL %d.%d.%d initialised (gamepads %s)", v.major, v.minor, v.patch,
                options.gamepads ? "on" : "off");
    return true;
}

WindowFailure last_window_failure() {
    return g_window_failure.load();
}

// Replaces an existing window. When the new one cannot be made, the old one is already gone and
// game_window() returns null.
bool create_window(const WindowRequest& request) {
    g_window_failure = WindowFailure::none;
    // Starts SDL with gamepads on if nobody has done so yet.
    if (!g_sdl_up && !platform_init(PlatformOptions{true})) {
        g_window_failure = classify_window_failure();
        return false;
    }
    // The pointer is cleared and the hid layer told before the window is destroyed, so neither
    // hands out a destroyed window afterwards.
    if (SDL_Window* old = g_window.exchange(nullptr)) {
        hid::set_play_window(nullptr);
        SDL_DestroyWindow(old);
    }
    // The setting can hide a window the request wanted visible, but it cannot show one requested
    // as hidden.
    bool hidden = request.hidden || get_bool("gfx", "hidden", false);
    Uint32 flags = SDL_WINDOW_VULKAN | SDL_WINDOW_ALLOW_HIGHDPI;
    if (request.resizable) flags |= SDL_WINDOW_RESIZABLE;
    if (hidden) flags |= SDL_WINDOW_HIDDEN;
    SDL_Window* w =
        SDL_CreateWindow(request.title.empty() ? "zelk" : request.title.c_str(), SDL_WINDOWPOS_CENTERED,
                         SDL_WINDOWPOS_CENTERED, int(request.width), int(request.height), flags);
    if (!w) {
        log_message(LOG_ERROR, "platform", "SDL_CreateWindow failed: %s", SDL_GetError());
        g_window_failure = classify_window_failure();
        return false;
    }
    // Stored before the size and density are read below, as those functions look the window up in
    // g_window.
    g_window = w;
    hid::set_play_window(w);
    install_window_stage();
    int pw = 0, ph = 0;
    window_pixel_size(&pw, &ph);
    log_message(LOG_INFO, "platform", "window %ux%u, pixels %dx%d, density %.2f%s", request.width,
                request.height, pw, ph, window_pixel_density(), hidden ? " (hidden)" : "");
    return true;
}

// Returns the one limiter of the process; the caller does not own it.
FrameLimiter* frame_limiter() {
    return &gfx::process_frame_limiter();
}

void reset_limiter_timing() {
    frame_limiter()->resync();
}

// Drawable width over window width: 1920 pixels on a window 1280 wide give 1.5. Without a window
// or with a zero size it is 1.0, so it can be used as a factor without a test.
float window_pixel_density() {
    SDL_Window* w = g_window.load();
    if (!w) return 1.0f;
    int lw = 0, lh = 0, pw = 0, ph = 0;
    SDL_GetWindowSize(w, &lw, &lh);
    SDL_Vulkan_GetDrawableSize(w, &pw, &ph);
    float d = lw > 0 ? float(pw) / float(lw) : 0.0f;
    return d > 0 ? d : 1.0f;
}

void window_pixel_size(int* width, int* height) {
    int w = 0, h = 0;
    SDL_Window* win = g_window.load();
    if (win && !(SDL_GetWindowFlags(win) & SDL_WINDOW_MINIMIZED)) SDL_Vulkan_GetDrawableSize(win, &w, &h);
    // One bad side zeroes both, so callers see either a usable size or 0x0. Either output pointer
    // may be null.
    if (w <= 0 || h <= 0) w = h = 0;
    if (width) *width = w;
    if (height) *height = h;
}

int current_window_mode() {
    SDL_Window* w = g_window.load();
    if (!w) return kWindowed;
    Uint32 f = SDL_GetWindowFlags(w);
    // The desktop flag contains the plain fullscreen bit, so the whole mask is compared, and
    // first. Tested the other way round, borderless would read as exclusive.
    if ((f & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP) return kBorderless;
    if (f & SDL_WINDOW_FULLSCREEN) return kExclusive;
    return kWindowed;
}

bool window_minimized() {
    SDL_Window* w = g_window.load();
    return w && (SDL_GetWindowFlags(w) & SDL_WINDOW_MINIMIZED);
}

bool window_focused() {
    SDL_Window* w = g_window.load();
    return w && (SDL_GetWindowFlags(w) & SDL_WINDOW_INPUT_FOCUS);
}

// Returns the rate of the desktop mode of the window's display, or 0 when it is not known.
float display_refresh_rate() {
    SDL_Window* w = g_window.load();
    if (!w) return 0.0f;
    SDL_DisplayMode mode;
    int display = SDL_GetWindowDisplayIndex(w);
    if (display < 0 || SDL_GetDesktopDisplayMode(display, &mode) != 0) return 0.0f;
    return float(mode.refresh_rate);
}

bool set_fullscreen(int mode, int width, int height, float refresh) {
    SDL_Window* w = g_window.load();
    if (!w) return false;
    // Stays -1 on paths that never reach SDL_SetWindowFullscreen, so an unknown mode or a missing
    // display mode ends in the same refusal below.
    int rc = -1;
    if (mode == kBorderless)
        rc = SDL_SetWindowFullscreen(w, SDL_WINDOW_FULLSCREEN_DESKTOP);
    else if (mode == kWindowed)
        rc = SDL_SetWindowFullscreen(w, 0);
    else if (mode == kExclusive) {
        int display = SDL_GetWindowDisplayIndex(w);
        SDL_DisplayMode want{}, chosen{};
        bool have = false;
        // A width or height asks for the closest mode the display has; with both zero the desktop
        // mode is used.
        if (display >= 0 && (width || height)) {
            want.w = width;
            want.h = height;
            // SDL2 keeps whole refresh rates, so 59.94 is asked for as 59.
            want.refresh_rate = int(refresh);
            have = SDL_GetClosestDisplayMode(display, &want, &chosen) != nullptr;
        } else if (display >= 0)
            have = SDL_GetDesktopDisplayMode(display, &chosen) == 0;
        if (have && SDL_SetWindowDisplayMode(w, &chosen) == 0)
            rc = SDL_SetWindowFullscreen(w, SDL_WINDOW_FULLSCREEN);
    } else
        SDL_SetError("unknown window mode");
    if (rc != 0) {
        log_message(LOG_WARN, "platform", "set_fullscreen(%d) refused: %s", mode, SDL_GetError());
        return false;
    }
    // SDL accepting the call does not mean the window has switched. The loop pumps in waits of at
    // most 20 ms until the flags show the mode; events arriving meanwhile are queued as play
    // events, not dropped.
    uint64_t start = SDL_GetTicks64();
    while (current_window_mode() != mode && SDL_GetTicks64() - start < kFullscreenWaitMs)
        pump_host_events(true, 20);
    if (current_window_mode() == mode) return true;
    log_message(LOG_WARN, "platform", "set_fullscreen(%d): SDL did not report the new state within %llu ms",
                mode, static_cast<unsigned long long>(kFullscreenWaitMs));
    return false;
}

void set_window_mode(const std::string& name) {
    if (!g_window.load()) return;
    int mode = window_mode_from_name(name);
    // Nothing is switched, and the limiter keeps its timing, when the window is already in the
    // mode.
    if (mode == current_window_mode()) return;
    if (!set_fullscreen(mode, 0, 0, 0)) {
        log_message(LOG_WARN, "play", "window mode '%s' was refused", name.c_str());
        // Falls back to borderless only if the window is still windowed; a window that was
        // borderless before simply stays so.
        if (mode == kExclusive && current_window_mode() == kWindowed) {
            if (set_fullscreen(kBorderless, 0, 0, 0))
                log_message(LOG_INFO, "play", "using borderless fullscreen instead");
            else
                log_message(LOG_WARN, "play", "borderless fullscreen was refused too; staying windowed");
        }
    }
    // Runs after a refusal too, since the attempts can block for seconds and the limiter would
    // otherwise still count from before them.
    reset_limiter_timing();
}

// Displays count from 1 here and from 0 in SDL: n 2 is SDL's display 1. A number out of range
// returns false and changes nothing.
bool move_to_display(int n) {
    SDL_Window* w = g_window.load();
    int count = SDL_GetNumVideoDisplays();
    if (!w || n < 1 || n > count) return false;
    int target = n - 1;
    if (SDL_GetWindowDisplayIndex(w) == target) return true;
    int m = current_window_mode();
    // A fullscreen window is made windowed before it is moved; if that fails, the move is not
    // tried.
    if (m != kWindowed && !set_fullscreen(kWindowed, 0, 0, 0)) return false;
    SDL_SetWindowPosition(w, int(SDL_WINDOWPOS_CENTERED_DISPLAY(target)),
                          int(SDL_WINDOWPOS_CENTERED_DISPLAY(target)));
    bool moved = SDL_GetWindowDisplayIndex(w) == target;
    if (!moved) log_message(LOG_WARN, "platform", "move_to_display(%d) failed: %s", n, SDL_GetError());
    // Restores the earlier mode even when the move failed. Exclusive comes back with the desktop
    // mode of the display the window is now on. The result reports the move alone.
    if (m != kWindowed) set_fullscreen(m, 0, 0, 0);
    return moved;
}

// The size is in window units, not pixels. True means there was a window to ask, not that the size
// was reached.
bool set_window_size(int width, int height) {
    SDL_Window* w = g_window.load();
    if (!w) return false;
    SDL_SetWindowSize(w, width, height);
    return true;
}

void set_text_input(bool on) {
    // Makes repeated calls cheap; the keyboard question work asks for text input on every pass.
    if (bool(SDL_IsTextInputActive()) == on) return;
    if (on)
        SDL_StartTextInput();
    else
        SDL_StopTextInput();
    if (bool(SDL_IsTextInputActive()) != on)
        log_message(LOG_WARN, "platform", "set_text_input(%d) failed: %s", on ? 1 : 0, SDL_GetError());
}

bool relative_mouse_enabled() {
    return g_window.load() && SDL_GetRelativeMouseMode();
}
// Milliseconds since SDL started, or 0 while SDL is down.
uint64_t sdl_ticks() {
    return g_sdl_up ? SDL_GetTicks64() : 0;
}

// Trims the end first, so text of spaces alone leaves e at 0 and gives an empty string; " Abc \n"
// gives "abc". The casts matter because isspace and tolower are undefined for negative char
// values.
std::string trim_lower(const std::string& text) {
    size_t e = text.size();
    while (e > 0 && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    size_t b = 0;
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    std::string out = text.substr(b, e - b);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Lowercased and trimmed, so comparisons need not care about case or padding in the board value.
std::string bios_text(const char* dmi_file) {
    return trim_lower(platform::read_board_value(dmi_file));
}

void remove_gamepad_entry(uint32_t device_id) {
    (void)device_id;
}

// Tears down in reverse: the window goes before SDL_Quit, and the flag drops last. A second call
// does nothing, and platform_init can start SDL again afterwards.
void shut_down_platform() {
    if (!g_sdl_up) return;
    if (SDL_Window* w = g_window.exchange(nullptr)) {
        hid::set_play_window(nullptr);
        SDL_DestroyWindow(w);
    }
    SDL_Quit();
    g_sdl_up = false;
}

} // namespace zelk::play
