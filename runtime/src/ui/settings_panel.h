#pragma once
// The settings panel: the built-in editor of the play settings for games without a settings
// window of their own. It edits a working copy and hands it over on "Apply and save"; the
// binding capture of host input fills the bindings and the frame-rate counter hotkey.
#include <cstdint>
#include <string>
#include <vector>

#include "hid/play_settings.h"

namespace zelk::play {
class UiHost;
struct UiStatus;
} // namespace zelk::play

namespace zelk::ui {

struct PanelState {
    hid::PlaySettings settings;
    bool initialised = false, dirty = false;
    std::string status;
    bool status_warning = false;
    int32_t capture_row = -1;
    bool capturing_fps_key = false;
    char console_text[hid::kActionCount][128] = {};
    std::string console_error[hid::kActionCount];
    std::vector<std::string> devices;
    bool devices_filled = false;
    uint8_t context = 0;
    bool link_vertical = false, console_tab_was_open = false, custom_aspect = false;
    std::vector<std::string> monitors;
    double monitors_at = -1e9;
};
PanelState& panel_state();

void draw_settings_panel(play::UiHost& host);
void apply_panel_settings(play::UiHost& host);
void revert_panel_settings(play::UiHost& host);
void load_factory_panel_settings(play::UiHost& host);
void poll_binding_capture(play::UiHost& host);
void normalize_panel_settings(hid::PlaySettings& s);
std::vector<size_t> same_input_bindings(const hid::PlaySettings& s, size_t row);
void refresh_console_output_texts();
void refresh_audio_devices();
void help_tooltip(const char* text);
void panel_restart_badge();
bool draw_port_options_section(hid::PlaySettings::Tweaks& tweaks);
// A binding row's input button text.
std::string binding_input_label(const hid::Binding& b, bool captured);

void draw_panel_display_page(play::UiHost& host, const play::UiStatus& status);
void draw_panel_graphics_page(play::UiHost& host);
void draw_panel_controls_page(play::UiHost& host, const play::UiStatus& status);
// Starts a capture of the frame-rate counter hotkey (the Display page's Change button).
void begin_fps_key_capture(play::UiHost& host);
// The row's binding removed after the table (the capture follows its binding).
void remove_panel_binding(play::UiHost& host, size_t row);
void add_panel_binding(play::UiHost& host);
void begin_row_capture(play::UiHost& host, size_t row);

bool upscaler_available(int32_t mode);

} // namespace zelk::ui
