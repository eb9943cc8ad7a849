#pragma once
// The game's Options screen, taken over once the game has set it up: copies of its screen, item
// and tab-handler classes build pick lists (save lists, the mod menu, lists code mods open) and
// the Recomp Options screen in the game's own look; the reset prompt on minus, the quit dialog's
// handlers, the help and tab texts and the guard against prompts and the report window over a
// list live here too. Everything runs on the guest main thread.
#include "port/menu_patch.h"

#include <qorn/mod_api.h>

#include <cstddef>
#include <cstdint>

namespace zelk::port {

inline constexpr uint64_t kOptionsBuildPointer = 0x20BAA58;
inline constexpr int kPickListMaxRows = 2001;
inline constexpr int kRecompRows = 36;

// The Recomp Options rows the screen shows (given by the option-rows code; without them the
// screen does not open and Recomp Options falls back to the overlay).
struct OptionRowsProvider {
    int (*tab_of_row)(int row) = nullptr;                            // 0..3, or -1 when hidden
    void (*text)(int row, char* buffer, size_t capacity) = nullptr;  // label
    void (*value)(int row, char* buffer, size_t capacity) = nullptr; // value text
    void (*help)(int row, char* buffer, size_t capacity) = nullptr;  // help text
    bool (*step)(int row, int direction, bool wrap) = nullptr;       // true when the setting changed
    bool (*moves_others)(int row) = nullptr; // a change that other rows show too (render size)
    void (*reset_to_defaults)() = nullptr;
};
void set_option_rows_provider(const OptionRowsProvider& provider);

void install_options_screen(uint64_t game_base, bool native_options);
void patch_options_screen();
MenuPatch options_screen_state();
// Opens the runtime's rows in the game's Options screen; false when they are not available.
bool open_recomp_options(GuestContext& ctx, uint64_t item);
// Opens a pick list over the game's list screen for the item's owner; false when not available.
bool open_pick_list(GuestContext& ctx, uint64_t item, const QornPickListRequest& request);
// The mod host interface's entry (handed to the mods code once the screen is hooked).
int32_t open_mod_pick_list(void* context, void* item, const QornPickListRequest* request);
// Gives the details box back the blocks our open menus hold (the Load step calls it).
void help_blocks_given_back();
// One guard step for the item's list; true while the list must ignore input.
bool guard_active(GuestContext& ctx, uint64_t item);

// The screen of the open pick list (0 when none), and closing it: the guard rests and the
// game's close function runs with (screen, 3) when it is lifted.
uint64_t pick_list_screen();
void close_pick_list(GuestContext& ctx);

// The game's report-window code at one of its two sites: ADRP X8 with page offset 0xBC7, LDR
// X9, [X8, #0xC0], CBNZ X9, and a STR Xn, [X8, #0xC0] among words 3 to 7.
bool report_window_code_matches(const uint32_t words[8]);

// The item's Recomp Options row: the item is readable, of the row item copy's class, and its
// row index (i32 at +0x8C) is 0..35; else -1.
int option_row_for_guest_item(uint64_t item);
// A guest reference {object, control block}: the object when both are readable and non-zero and
// the block's signed count at +8 is not negative; else 0.
uint64_t guest_string_ref(uint64_t reference);

// Writes a short string (first byte twice the length, then up to 22 characters) at `out`.
void write_short_string(uint8_t out[24], const char* text);

void reset_options_screen();

} // namespace zelk::port
