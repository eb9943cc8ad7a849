#pragma once
// The UI table a code mod's panel callback draws through (mod API version 5), with the counters
// that let the Mods list close what a callback left open; and the Mods window around the list.
#include <qorn/mod_api.h>

namespace zelk::gfx {
struct Overlay;
}

namespace zelk::ui {

const QornModUiApi& mod_ui_table();
// Resets the counters, calls the panel, then closes the tree nodes and disabled blocks it left open.
void draw_mod_panel(QornPanelDrawFn draw, void* user);
void draw_mods_window(gfx::Overlay& overlay);

} // namespace zelk::ui
