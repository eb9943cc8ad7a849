#pragma once
// What both frame-generation back ends share around the present: the picture rectangle, the
// vsync check, the per-present switching rule and the status the menus and logs read.
#include <atomic>
#include <cstdint>

namespace zelk::gfx::upscale {

struct Rect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};
// The area of the swapchain (W x H) the picture fills: capped by a positive limit, letterboxed
// when keep_aspect holds.
Rect letterbox_rect(uint32_t W, uint32_t H, uint32_t w, uint32_t h, uint32_t limit_w, uint32_t limit_h,
                    bool keep_aspect);

// The frame-rate limit under vsync; pauses generation (reason 1) when the display cannot show
// two frames for each game frame. `running`: frame generation runs now.
double frame_gen_vsync_check(double rate, bool vsync, double refresh_hz, bool running);
bool vsync_paused();

// Codes 1 off, 2 waiting for the backend, 3 set up, 4 generating, 5 paused, 6 failed to start,
// 7 unavailable; pause reasons 1 vsync, 2 no new inputs, 3 under the minimum size, 4 no focus.
const char* frame_gen_state_text(uint8_t state);
const char* frame_gen_pause_text(uint8_t reason);

// The frame-generation part of the status record, copied whole under the status mutex.
struct LiveFrameGenState {
    uint8_t fg_state = 1;
    bool fg_is_dlssg = false, fg_is_fsr3 = false;
    uint8_t fg_reason = 0;
    uint32_t fg_status = 0, fg_shown = 0, fg_game = 0, fg_generated = 0;
    double fg_game_fps = 0, fg_shown_fps = 0;
    bool fg_measured = false;
};
LiveFrameGenState live_frame_gen_state();

// What the status is made of (the back ends report these).
struct FrameGenFacts {
    int32_t mode = 0; // [dlss] frame_gen: 0 off, 1 and 2 DLSS, 3 FSR 3
    bool fsr3_dll = false, fsr3_ready = false;
    bool dlssg_files = false, dlssg_available = false, support_checked = false;
    bool measured = false;
    uint32_t shown = 0, game = 0, dlssg_status = 0;
    double game_fps = 0, shown_fps = 0;
    uint8_t pause_reason = 0;
    bool has_focus = true;
};
void update_frame_gen_status(const FrameGenFacts& facts);

// The per-present switching: on at the second eligible present in a row, off at the first that
// is not; a change of extent or rectangle switches off and on again in the same present.
class FrameGenSwitch {
  public:
    // Whether generation is on for this present; `changed_shape` for a new extent or rectangle.
    bool present(bool eligible, bool changed_shape);
    bool on() const { return on_; }
    uint32_t restarts() const { return restarts_; }

  private:
    bool on_ = false;
    int32_t eligible_count_ = 0;
    uint32_t restarts_ = 0;
};

// Shown frames per game frame in the last window (0 when generation was on for less than half).
std::atomic<float>& frame_gen_ratio();
float window_ratio(uint32_t shown, uint32_t game, uint32_t frames_on);

} // namespace zelk::gfx::upscale
