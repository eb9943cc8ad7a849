#pragma once
// The game glue's three operations of the port layer: read_port_settings installs the patch
// groups at play start in their fixed order, run_ui_patches polls the menu and prompt patches
// every frame, port_shutdown gives the game back what the patches took at play stop.
#include <cstdint>
#include <string>

namespace zelk::port {

// What read_port_settings read of [qorn] (the groups' option flags).
struct PortOptions {
    bool mouse_switch_now = true;
    bool system_menu_entry = true, system_menu_quit = true;
    bool native_options = true;
    bool save_slots = true;
    std::string save_slot = "000"; // read only with save_slots on
    bool mod_menu = true;
};

void read_port_settings(uint64_t game_base, void* game_host, const void* play_settings);
void run_ui_patches(bool playing, double step_s, void* frame_ui_state);
void port_shutdown();
const PortOptions& port_options();
void* port_game_host();

} // namespace zelk::port
