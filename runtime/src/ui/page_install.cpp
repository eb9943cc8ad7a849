// The window's page slots filled with the pages.
#include "gfx/overlay.h"
#include "play/host_interfaces.h"
#include "ui/menu_pages.h"
#include "ui/settings_panel.h"
#include "ui/settings_window.h"

namespace zelk::ui {

void install_menu_pages() {
    auto with_status = [](void (*draw)(play::UiHost&, const play::UiStatus&)) {
        return [draw](play::UiHost& host, gfx::Overlay&) {
            play::UiStatus status;
            host.status(&status);
            draw(host, status);
        };
    };
    set_menu_page(MenuPage::Display, with_status(draw_window_page));
    set_menu_page(MenuPage::Graphics, [](play::UiHost& host, gfx::Overlay&) {
        draw_resolution_page();
        draw_upscaler_page(host);
        draw_live_render_state();
        draw_hdr_page(host);
        draw_picture_page(host);
    });
    set_menu_page(MenuPage::Audio, [](play::UiHost& host, gfx::Overlay&) { draw_sound_page(host); });
    set_menu_page(MenuPage::Controls, with_status(draw_controller_page));
    set_menu_page(MenuPage::Game, [](play::UiHost& host, gfx::Overlay&) { draw_language_page(host); });
    set_menu_page(MenuPage::Debug, [](play::UiHost& host, gfx::Overlay& overlay) { draw_debug_page(host, overlay.renderer); });
    play::set_settings_panel([](play::UiHost& host) { draw_settings_panel(host); });
}

} // namespace zelk::ui
