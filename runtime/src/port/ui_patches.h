#pragma once
// Two of the small per-frame patches: the second render-target rebuild a few frames after a
// live render-size change, and the title screen's DLC entry turned into the mod menu's entry.
#include "port/menu_patch.h"

namespace zelk::port {

inline constexpr uint64_t kDlcEntryClass = 0x20C46D8; // address point
inline constexpr uint64_t kEntryTextFunction = 0x1718DC0;
inline constexpr uint64_t kDlcAction = 0x16D7330;

void recheck_render_height();
void install_title_dlc_entry(uint64_t game_base, bool mod_menu);
void patch_title_dlc_entry();
MenuPatch title_dlc_entry_state();

} // namespace zelk::port
