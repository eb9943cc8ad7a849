// The overlay and its menus for the Windows build: there is no Dear ImGui library here
// (imgui_absent.cpp), so no overlay is made and the menus' entry points do nothing. Play start
// then logs "no overlay: ..." and plays on without menus, as it does when the overlay fails.
#include "gfx/overlay/overlay.h"
#include "gfx/overlay/ui_renderer.h"
#include "play/host_interfaces.h"
#include "ui/onscreen_keyboard.h"
#include "ui/setting_rows.h"
#include "ui/settings_window.h"

namespace zelk::gfx {

UiRenderer::~UiRenderer() = default;
Overlay::~Overlay() = default;

std::unique_ptr<Overlay> create_overlay(const OverlayStart&, std::string* error) {
    if (error) *error = "the overlay is not part of the Windows build";
    return nullptr;
}
void set_overlay_setup(std::function<void(Overlay&)>) {}
void destroy_overlay(std::unique_ptr<Overlay>& overlay) {
    overlay.reset();
}
void add_overlay_window(Overlay& overlay, const std::string& title, std::function<void()>& draw) {
    overlay.extra_windows.emplace_back(title, std::move(draw));
    draw = nullptr;
}
void overlay_vk_check(VkResult) {}
void request_overlay_open() {}
void install_on_renderer(Overlay&, Renderer&) {}
void apply_fps_overlay_settings(Overlay&, bool, int32_t, int32_t, bool) {}

} // namespace zelk::gfx

namespace zelk::ui {

void draw_settings_window(play::UiHost&, gfx::Overlay&) {}
void install_menus() {}
void request_quit_prompt() {}
void set_live_op(LiveOp, std::function<void(const TrackedKey&)>) {} // no menu applies settings live

} // namespace zelk::ui
