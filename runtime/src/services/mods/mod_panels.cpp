/*
 * Keeps the panels that code mods register and hands out those that may be shown. The list is
 * guarded by the mod state's mutex, while an atomic flag records whether any entry is visible, so
 * that test needs no lock.
 */
#include "services/mods/mod_panels.h"

#include <mutex>

#include "services/mods/code_mods.h"

namespace zelk::services::mods {
namespace {

bool shown(const ModPanelEntry& p) {
    return !p.owner || p.owner->started;
}

} // namespace

void add_panel(const char* title, const char* description, QornPanelDrawFn draw, void* user) {
    if (!draw) return;
    ModState& s = ensure_mod_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    CodeMod* owner = s.current.load(std::memory_order_acquire);
    ModPanelEntry p;
    p.title = title && *title ? title : owner ? owner->name : "Mod";
    p.description = description ? description : "";
    p.draw = draw;
    p.user = user;
    p.owner = owner;
    if (owner) ++owner->registrations;
    s.panels.push_back(std::move(p));
    refresh_panel_flag_locked();
}

// Returns copies, so the caller can draw after the lock is released and a draw callback may call
// add_panel without deadlocking.
std::vector<ModPanel> mod_panels() {
    ModState& s = ensure_mod_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<ModPanel> out;
    for (const ModPanelEntry& p : s.panels)
        if (shown(p)) out.push_back({p.title, p.description, p.draw, p.user});
    return out;
}

bool code_mod_panels_present() {
    return ensure_mod_state().panel_flag.load(std::memory_order_acquire);
}

// Takes no lock itself, because add_panel calls it with the non-recursive mutex already held.
void refresh_panel_flag_locked() {
    ModState& s = ensure_mod_state();
    bool any = false;
    for (const ModPanelEntry& p : s.panels)
        any = any || shown(p);
    s.panel_flag.store(any, std::memory_order_release);
}

} // namespace zelk::services::mods
