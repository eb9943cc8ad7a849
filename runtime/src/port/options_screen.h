#pragma once
// The game's Options screen. This build holds the part of its patch that the quit flow needs:
// once the game has set the screen up (its build pointer is filled), the Yes/No handler classes
// of its prompts are checked and the quit dialog's handlers made. The Recomp Options rows,
// pick lists and the reset prompt are not in this build: Recomp Options opens the overlay.
#include "port/menu_patch.h"

#include <qorn/mod_api.h>

namespace zelk::port {

inline constexpr uint64_t kOptionsBuildPointer = 0x20BAA58;

void install_options_screen(uint64_t game_base, bool native_options);
void patch_options_screen();
MenuPatch options_screen_state();
// Opens the runtime's rows in the game's Options screen; false when they are not available.
bool open_recomp_options(GuestContext& ctx, uint64_t item);
// Opens a pick list over the game's list screen for the item's owner; false when not available.
bool open_pick_list(GuestContext& ctx, uint64_t item, const QornPickListRequest& request);
void reset_options_screen();

} // namespace zelk::port
