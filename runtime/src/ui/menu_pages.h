#pragma once
// The settings window's pages (Display, Graphics, Audio, Controls, Game, Debug) and the settings
// panel of games without a window of their own.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::gfx {
struct Overlay;
class Renderer;
} // namespace zelk::gfx
namespace zelk::play {
class UiHost;
struct UiStatus;
} // namespace zelk::play

namespace zelk::ui {

void draw_window_page(play::UiHost& host, const play::UiStatus& status);
void draw_graphics_preset_row();
void draw_resolution_page();
void draw_upscaler_page(play::UiHost& host);
void draw_live_render_state();
void draw_hdr_page(play::UiHost& host);
void draw_picture_page(play::UiHost& host);
void draw_language_page(play::UiHost& host);
void draw_sound_page(play::UiHost& host);
void draw_controller_page(play::UiHost& host, const play::UiStatus& status);
void draw_debug_page(play::UiHost& host, gfx::Renderer* renderer);

// Fills the window's page slots.
void install_menu_pages();

// The connected displays' names, rebuilt at most every 2 s of menu time.
const std::vector<std::string>& refresh_display_names(double now);
// "%d: %s (%dx%d @ %.0f Hz)" for display n (1-based); false with an empty text beyond the list,
// false without writing for a missing buffer.
bool monitor_label(int n, char* buffer, int length);

// The Debug tab's half-second sampler of the 23 frame phases.
struct PhaseSampler {
    double last = -1;
    uint64_t frames = 0;
    double totals[23] = {}, per_frame[23] = {};
    double frame_ms = 0;
    bool sampled_twice = false;
};
PhaseSampler& phase_sampler();
// One sample at now (seconds) with the present count and the 23 totals (ms).
void sample_frame_phases(PhaseSampler& s, double now, uint64_t frames, const double* totals);
// The last 300 presented frame times in ms, oldest first.
std::vector<float> recent_frame_times();
// The summary button: logs the 30 s figures and sets the save message.
void write_frame_time_summary();

} // namespace zelk::ui
