#pragma once
// Dynamic resolution: holds a frame-rate target by stepping the game's render size in tenths of
// the configured size per side. The controller measures presented frames over windows of at least
// half a second, decides on the mean of the last three clean windows, keeps a step down only when
// it gained enough (else undoes it and blocks that scale for a cool-down that doubles), and
// probes single steps up. Its scale reaches the game through one listener. Render thread only,
// apart from the atomics the menus touch.
#include <atomic>
#include <cstdint>

namespace zelk::gfx {

using ScaleListener = void (*)(float scale);

struct DynresState {
    float scale = 1.0f;
    int32_t probe = 0;
    int64_t started_ns = 0, window_start_ns = 0, last_frame_ns = 0, last_change_ns = 0, retry_after_ns = 0;
    uint64_t window_start_frames = 0;
    double longest_gap_s = 0;
    bool initialized = false;
    double fps[3] = {0, 0, 0};
    int32_t samples = 0, under_count = 0, settle = 0;
    double fps_before = 0;
    float blocked_scale = 0;
    double cooldown_s = 60, up_interval_s = 10;
    uint64_t last_frames_seen = 0;
};

struct DynresShared {
    std::atomic<bool> enabled{true};
    std::atomic<int32_t> target_override_x10{-1}, min_override_x100{-1}, gain_override_x10{-1};
    std::atomic<int32_t> scale_percent{100};
    std::atomic<ScaleListener> listener{nullptr};
    std::atomic<uint32_t> frame_stamp_ms{0};
};
DynresShared& dynres_shared();
DynresState& dynres_state();

void dynres_tick(uint64_t presented_frames);
float set_render_scale(float scale, const char* reason, double fps, double target);
ScaleListener scale_listener();
void install_scale_listener(ScaleListener listener);
void set_dynres_enabled(bool on);
double dynres_target_fps();
float dynres_min_scale();
double dynres_least_gain();
uint32_t elapsed_ms();

// The controller's steady clock in nanoseconds; tests put a simulated one in its place.
using DynresClock = int64_t (*)();
void set_dynres_clock(DynresClock clock);
// Back to the process-start state (tests).
void reset_dynres_for_tests();

} // namespace zelk::gfx
