#pragma once
// The fps target from the player's display settings (fps limit and vsync), the game's own frame
// rate and the display refresh, handed to the frame limiter and the low-latency controller; the
// process-wide frame-rate values around it.
#include "gfx/present/frame_limiter.h"

#include <cstdint>

namespace zelk::hid {
struct PlaySettings;
}

namespace zelk::gfx {

// The one limiter of the process (the play layer hands it out).
FrameLimiter& process_frame_limiter();

// The game's frame rate (0 when the port layer set none); setters store max(hz, 0).
void set_game_frame_rate(double hz);
double game_frame_rate();
// The gameplay frame-rate target the present uses in place of [nvn] present_interval_hz.
void set_game_rate(double hz);
double game_rate();
// The latency frame-rate target; also handed to a live low-latency controller.
void set_latency_fps_target(double hz);
double latency_fps_target();

// ZELK_FORCE_REFRESH_HZ, read once per process (0 when unset or not a number).
float forced_refresh_hz();
// The play layer publishes the refresh of the window's display here (SDL stays on its thread).
void publish_display_refresh_hz(float hz);
float display_refresh_hz();
// The forced refresh when set or without a window, else the published display refresh.
float pacing_refresh_hz(bool window);

// Everything the target depends on, and what the messages remember between calls.
struct FpsLimitInput {
    bool vsync = false;
    int32_t fps_limit = 0; // negative auto, 0 none, else a cap
    double game_rate = 0;  // game_frame_rate
    float refresh = 0;     // pacing_refresh_hz
    bool vsync_cap = true; // [latency] vsync_cap
};
struct FpsLimitMemory {
    double fps_limit = 0, game_rate = 0;
    float auto_refresh = 0;
    double vsync_refresh = 0;
};
double compute_fps_target(const FpsLimitInput& in, FpsLimitMemory& memory);

// Sets the limiter's and the latency target from the settings' display part.
void apply_fps_limit(const hid::PlaySettings& settings);
// The play layer's window flag, which apply_fps_limit passes to pacing_refresh_hz.
void set_pacing_window(bool window);

} // namespace zelk::gfx
