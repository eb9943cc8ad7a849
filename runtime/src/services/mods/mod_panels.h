#pragma once
// Settings panels that code mods add to the overlay's Mods window.
#include <qorn/mod_api.h>

#include <string>
#include <vector>

namespace zelk::services::mods {

struct ModPanel {
    std::string title, description; // description may be empty
    QornPanelDrawFn draw = nullptr; // called as (the ModUiApi table, user)
    void* user = nullptr;
};

// Host API entry. A null draw callback is ignored; a missing title reads as the mod's name.
void add_panel(const char* title, const char* description, QornPanelDrawFn draw, void* user);
// The panels whose mod has started (and those added outside a mod's start), in adding order.
std::vector<ModPanel> mod_panels();
// Whether any such panel exists (read without the lock).
bool code_mod_panels_present();
// With the mod mutex held: recomputes the flag after a mod started or declined.
void refresh_panel_flag_locked();

} // namespace zelk::services::mods
