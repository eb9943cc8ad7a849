#include "port/options_screen.h"

#include "core/log.h"
#include "port/quit_dialog.h"

namespace zelk::port {
namespace {

MenuPatch g_patch;

} // namespace

void install_options_screen(uint64_t game_base, bool native_options) {
    g_patch.base = game_base;
    g_patch.on = native_options;
}

void patch_options_screen() {
    if (!g_patch.pending() || !slot_ready(g_patch.base + kOptionsBuildPointer)) return;
    g_patch.done = true;
    const bool quit = prepare_quit_handlers(g_patch.base);
    set_options_screen_hooked(quit);
    log_message(LOG_DEBUG, "qorn.optmenu", "Options screen: the Recomp Options rows are not in this build (quit handlers %s)",
                quit ? "ready" : "not made");
}

MenuPatch options_screen_state() { return g_patch; }

bool open_recomp_options(GuestContext&, uint64_t) { return false; }
bool open_pick_list(GuestContext&, uint64_t, const QornPickListRequest&) { return false; }

void reset_options_screen() { g_patch = MenuPatch{}; }

} // namespace zelk::port
