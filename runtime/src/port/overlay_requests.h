#pragma once
// What the game's menus ask of the runtime's overlay: show it, and show its quit prompt. The
// menus install the show handler at start-up; a quit-prompt request goes to the settings window,
// and both are counted here.
#include <cstdint>

namespace zelk::port {

using OverlayShowFn = void (*)();
void set_overlay_show_handler(OverlayShowFn fn);
void show_overlay();
uint64_t overlay_show_requests();

// Stores the current steady-clock time in milliseconds as the quit-prompt request.
void request_quit_prompt();
// The last request (ms), or 0 when none is pending; take clears it.
uint64_t quit_prompt_request_ms();
uint64_t take_quit_prompt_request();

} // namespace zelk::port
