#pragma once
// Quit Game through the game's own Yes/No dialog: the quit message's label, a Yes handler of a
// copied class whose invoke slot ends the process (only when the dialog's own button calls it,
// and not within 300 ms of the dialog opening), the game's No handler, and the call that puts
// the dialog's cursor on No, found in the game's Return to Title action.
#include "port/menu_patch.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelk::port {

inline constexpr uint64_t kPromptFunction = 0x878E20;
inline constexpr uint64_t kDialogClass = 0x20B0530;
inline constexpr uint64_t kYesHandlerClass = 0x20BAD10; // 11 words from 0x20BAD00
inline constexpr uint64_t kNoHandlerClass = 0x20BAD90;
inline constexpr uint64_t kReturnToTitleSlot = 0x21298F0;
inline constexpr const char* kQuitLabel = "MID_Tervalis_Quit_Confirm";
inline constexpr uint64_t kQuitMinNs = 300000000ull;

// The steady clock the quit flow reads (ns); tests and the fixture title inject their own.
using PortClock = uint64_t (*)();
void set_port_clock(PortClock clock);
uint64_t port_now_ns();

// The cursor search over instruction words at guest address `address`: stops at RET before the
// prompt call and at MOV W0, #12 after it; the first BL after the prompt call with MOV W0, #12
// within the next 8 words gives its target. `text` receives the diagnostic trail.
uint64_t find_cursor_call_in(const uint32_t* words, size_t count, uint64_t address, uint64_t game_base,
                             std::string* text, bool (*lifted)(uint64_t));
// Reads Return to Title's action and searches it; 0 when not found (logged).
uint64_t find_quit_cursor_call(uint64_t game_base);

// The Options screen's set-up of the quit handlers: checks the prompt function, the Yes and No
// handler classes, makes the Quit Yes copy and finds the cursor call.
bool prepare_quit_handlers(uint64_t game_base);
bool quit_handlers_ready();
uint64_t quit_cursor_call();
uint64_t quit_yes_vtable();
// Whether the Options screen patch is in place (it sets this when it is).
void set_options_screen_hooked(bool hooked);
bool options_screen_hooked();

// Opens the game's dialog for the chosen item; false when it is not available.
bool show_quit_dialog(GuestContext& ctx, uint64_t item);
void reset_quit_dialog();

} // namespace zelk::port
