#pragma once
// The runtime's main in-game menu: one window over the game with eight tabs of settings rows,
// a footer with the save state and the Close and Quit buttons, and the quit prompt.
#include <cstdint>
#include <functional>

namespace zelk::gfx {
struct Overlay;
}
namespace zelk::play {
class UiHost;
}
namespace zelk::hid {
struct PlaySettings;
}

namespace zelk::ui {

void draw_settings_window(play::UiHost& host, gfx::Overlay& overlay);
// Asks the overlay to hide at the start of its next frame.
void close_settings_window(gfx::Overlay& overlay);
// The System menu's Quit Game: the next opening within a second shows the quit prompt.
void request_quit_prompt();
bool code_mod_panels_present();
void draw_code_mod_panels();

// A page a later part of the menus draws (Display, Audio, Controls, Game, Debug, and the
// Graphics sections); empty: a line saying so.
enum class MenuPage : uint8_t { Display, Graphics, Audio, Controls, Game, Debug, Count };
void set_menu_page(MenuPage page, std::function<void(play::UiHost&, gfx::Overlay&)> draw);
// The window's copy of the play settings that the pages edit, and the ones the game started with.
hid::PlaySettings& working_settings();
const hid::PlaySettings& started_settings();

// Where the window goes this frame: display size, font size, stick (x, y), seconds since the
// last frame and the position it has now (placed: false before the first placement).
struct WindowPlace {
    float x, y, width, height;
};
WindowPlace place_settings_window(float display_w, float display_h, float font, float stick_x, float stick_y,
                                  float dt, bool placed, float now_x, float now_y);
// (current + step) mod 8 kept positive, one step further over a missing Mods tab.
int32_t next_tab(int32_t current, int32_t step, bool mods_tab);

} // namespace zelk::ui
