/*
 * Runs two small jobs meant to be called again and again: a countdown to a second render-target
 * rebuild, and the replacement of two slots in a vtable in guest memory. install_title_dlc_entry
 * only stores the base and the switch in g_dlc; patch_title_dlc_entry does the writing later and
 * ends in either done or gave_up.
 */
#include "port/ui_patches.h"

#include "core/log.h"
#include "port/render_size.h"
#include "ui/mod_menu.h"

namespace zelk::port {
namespace {

MenuPatch g_dlc;

void dlc_text(GuestContext* ctx) {
    ctx->x[0] = reinterpret_cast<uint64_t>("DLC / Mods");
}

} // namespace

void recheck_render_height() {
    apply_when_configs_appear();
    std::atomic<int32_t>& countdown = rebuild_countdown();
    // fetch_sub returns the old value, so only the call that takes the counter from 1 to 0 goes
    // on: a countdown of 3 rebuilds on the third call.
    if (countdown.load() <= 0 || countdown.fetch_sub(1) != 1) return;
    second_rebuild();
}

void install_title_dlc_entry(uint64_t game_base, bool mod_menu) {
    g_dlc.base = game_base;
    g_dlc.on = mod_menu;
}

void patch_title_dlc_entry() {
    if (!g_dlc.pending()) return;
    const uint64_t base = g_dlc.base, text_slot = base + kDlcEntryClass + 2 * 8,
                   action_slot = base + kDlcEntryClass + 25 * 8;
    // Not ready is no failure: no flag is set, so a later call tries again.
    if (!slot_ready(action_slot)) return;
    // Both slots are compared before either is written, so a mismatch leaves the vtable untouched.
    if (!slot_holds(text_slot, base, kEntryTextFunction) || !slot_holds(action_slot, base, kDlcAction)) {
        g_dlc.gave_up = true;
        log_message(LOG_WARN, "qorn.modmenu",
                    "this build's title DLC entry is not the one this was written for: it is left as it is");
        return;
    }
    const uint64_t text = make_thunk("modmenu", "text", dlc_text);
    const uint64_t action = make_thunk("modmenu", "acall", ui::open_mod_menu);
    // The game's own vtable: every DLC entry the game makes reads it.
    if (!text || !action || !write_pointer_in_place(text_slot, text) ||
        !write_pointer_in_place(action_slot, action)) {
        g_dlc.gave_up = true;
        log_message(LOG_WARN, "qorn.modmenu",
                    "the title DLC entry's vtable cannot be written: it is left as it is");
        return;
    }
    g_dlc.done = true;
    log_message(LOG_INFO, "qorn.modmenu", "the title's DLC entry opens the mod menu ([qorn] mod_menu)");
}

MenuPatch title_dlc_entry_state() {
    return g_dlc;
}

} // namespace zelk::port
