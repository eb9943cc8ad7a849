#pragma once
// The pause menu's System sub menu gets "Recomp Options" (second) and "Quit Game" (last): the
// System entry's action is taken over by a thunk that runs the game's own action and then adds
// two items of copied menu-item classes whose text and action slots are thunks.
#include "port/menu_patch.h"

#include <cstdint>

namespace zelk::port {

// Offsets from the game base.
inline constexpr uint64_t kSystemActionSlot = 0x21278E0;
inline constexpr uint64_t kSystemAction = 0x188B930;
inline constexpr uint64_t kMenuItemClass = 0x2128EE8; // address point; 73 words from 0x2128ED8
inline constexpr uint64_t kLastSystemItemClass = 0x2129828;
inline constexpr uint64_t kAllocatorPointer = 0x2169FA8;
inline constexpr uint64_t kAllocateFunction = 0x652310;
inline constexpr uint64_t kAddItemFunction = 0x1714CC0;
inline constexpr size_t kMenuItemWords = 73, kMenuItemHeader = 2;
inline constexpr uint64_t kMenuItemBytes = 144;

struct SystemMenuOptions {
    bool entry = true; // [qorn] system_menu_entry
    bool quit = true;  // [qorn] system_menu_quit
};
void install_system_menu(uint64_t game_base, const SystemMenuOptions& options);
void patch_system_menu();
MenuPatch system_menu_state();
uint64_t recomp_options_uses();

// Makes a 144-byte item of the class copy's address point and adds it to the sub menu.
uint64_t make_menu_item(GuestContext& ctx, uint64_t sub_menu, uint64_t allocator, uint64_t vtable);

// Forgets every patch state (tests run several games in one process).
void reset_system_menu();

} // namespace zelk::port
