/*
 * Fills one table of callbacks that joins the runtime to the built-in game, from reading the
 * settings to shut-down. The table is built on the first call of builtin_game_glue and lives as
 * long as the process. find_frame_update writes into that same table, so it has to run before the
 * offset is used.
 */
#include "port/game_glue.h"

#include "play/host_interfaces.h"
#include "port/port_options.h"
#include "port/ultrawide.h"
#include "ui/settings_window.h"

#include <velorecomp/ctx>

#include <cstring>

namespace zelk {

namespace {

// The settings window is this game's menu: play start hands it the menus' host and the overlay.
void draw_menu(void* ui_host, void* overlay) {
    ui::draw_settings_window(*static_cast<play::UiHost*>(ui_host), *static_cast<gfx::Overlay*>(overlay));
}

GameGlueOps make_glue() {
    GameGlueOps g;
    g.frame_update_offset = kGameFrameUpdate;
    g.install = port::read_port_settings;
    g.shutdown = port::port_shutdown;
    g.frame_ui = port::run_ui_patches;
    g.output_size = [](void* out) {
        *static_cast<port::DefaultOutputSize*>(out) = port::default_output_size();
    };
    g.draw_menu = draw_menu;
    return g;
}

} // namespace

GameGlueOps* builtin_game_glue() {
    static GameGlueOps glue = make_glue();
    return &glue;
}

void find_frame_update(const LiftedModule* const* modules, size_t count, uint64_t game_base) {
    for (size_t i = 0; i < count; ++i) {
        const LiftedModule* m = modules[i];
        if (!m || !m->symbols) continue;
        for (int32_t s = 0; s < m->symbol_count; ++s) {
            const LiftedSymbol& sym = m->symbols[s];
            if (!sym.defined || !sym.name || std::strcmp(sym.name, "game_frame_update") != 0) continue;
            // The subtraction is unsigned and would wrap for a function below the base, so the old
            // offset then stays.
            if (sym.value > game_base) builtin_game_glue()->frame_update_offset = sym.value - game_base;
            return;
        }
    }
}

} // namespace zelk
