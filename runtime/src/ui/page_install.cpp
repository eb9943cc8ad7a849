// The window's page slots filled with the pages.
#include "gfx/overlay/overlay.h"
#include "gfx/upscale/upscaler_availability.h"
#include "play/host_interfaces.h"
#include "port/render_size.h"
#include "ui/menu_pages.h"
#include "ui/page_sources.h"
#include "ui/settings_panel.h"
#include "ui/settings_window.h"
#include "ui/upscaling_page.h"

namespace zelk::ui {

// Declared ahead because install_menu_pages calls it as its last step, before the definition
// below.
void install_page_sources();

// Fills the page slots, then the settings panel hook, then the page sources. Nothing is drawn
// here: the stored lambdas do that when they are called.
void install_menu_pages() {
    // Adapts a page that wants a status to the slot's signature, which passes an overlay instead.
    // The status is asked for anew at each draw, and draw is captured by value because this
    // parameter is gone by the time the page runs.
    auto with_status = [](void (*draw)(play::UiHost&, const play::UiStatus&)) {
        return [draw](play::UiHost& host, gfx::Overlay&) {
            play::UiStatus status;
            host.status(&status);
            draw(host, status);
        };
    };
    set_menu_page(MenuPage::Display, with_status(draw_window_page));
    // The sections stack in the order of these calls.
    set_menu_page(MenuPage::Graphics, [](play::UiHost& host, gfx::Overlay& overlay) {
        draw_resolution_page();
        draw_upscaling_page(host, overlay);
        draw_upscaler_page(host);
        draw_live_render_state();
        draw_hdr_page(host);
        draw_picture_page(host);
    });
    set_menu_page(MenuPage::Audio, [](play::UiHost& host, gfx::Overlay&) { draw_sound_page(host); });
    set_menu_page(MenuPage::Controls, with_status(draw_controller_page));
    set_menu_page(MenuPage::Game, [](play::UiHost& host, gfx::Overlay&) { draw_language_page(host); });
    set_menu_page(MenuPage::Debug,
                  [](play::UiHost& host, gfx::Overlay& overlay) { draw_debug_page(host, overlay.renderer); });
    play::set_settings_panel([](play::UiHost& host) { draw_settings_panel(host); });
    install_page_sources();
}

// The figures the pages read from the port layer and the upscalers.
void install_page_sources() {
    // Held by reference so that the assignments reach the shared slots; a copy would leave the
    // readers with empty ones.
    PageSources& src = page_sources();
    src.graphics_preset_match = [] { return uint8_t(port::graphics_preset_match()); };
    src.live_render_size = [](int32_t force) { port::live_render_size(force != 0); };
    src.upscaler_ready_at_start = [](const std::string& up) { return gfx::upscale::upscaler_ready(up); };
    // The facts are gathered when the source is called, not at install.
    set_upscaler_availability_source([] {
        UpscalerAvailability a;
        a.fsr3_found = gfx::upscale::fsr_dll_found();
        a.dlss_files = gfx::upscale::dlss_files_present();
        a.xess_found = gfx::upscale::xess_ready();
        a.streamline_started = gfx::upscale::streamline_started();
        a.xess_ready = gfx::upscale::xess_ready();
        return a;
    });
}

} // namespace zelk::ui
