/*
 * Holds the rules both back ends share: where the picture sits, how vsync limits the frame rate,
 * when generation switches, and how reported facts become one status code. The status record is
 * read and replaced whole under the status mutex. The vsync state has no lock; the rate check
 * writes it, and the present step reads it through `vsync_paused`, so a pause takes effect at the
 * next present.
 */
#include "gfx/upscale/frame_gen_status.h"

#include "core/log.h"
#include "gfx/upscale/dlss_evaluate.h"

#include <cmath>
#include <mutex>

namespace zelk::gfx::upscale {
namespace {

// Indexed by code minus 1, so the order has to follow the state codes, and the reasons below
// follow theirs.
constexpr const char* kStates[] = {
    "off",    "waiting for the backend", "set up, no generated frame measured yet",     "generating frames",
    "paused", "failed to start",         "unavailable (DLLs, swapchain or GPU support)"};
constexpr const char* kReasons[] = {"vsync is on and the display cannot show two frames per game frame",
                                    "the window had no new inputs (the frame was shown again)",
                                    "the backbuffer is under the minimum size",
                                    "the game window does not have the focus"};

struct VsyncState {
    bool paused = false, announced = false;
};
VsyncState& vsync_state() {
    static VsyncState s;
    return s;
}

LiveFrameGenState& fg_record() {
    static LiveFrameGenState s;
    return s;
}

} // namespace

// The limit clips the picture's size before its shape is taken, so it can change the aspect, but
// the result still reaches two opposite edges. A 1024x768 picture on 1920x1080 is narrower than
// the area: height 1080, width 1440, x 240. Without `keep_aspect`, or with an empty picture, the
// whole area is filled.
Rect letterbox_rect(uint32_t W, uint32_t H, uint32_t w, uint32_t h, uint32_t lw, uint32_t lh,
                    bool keep_aspect) {
    double pw = w, ph = h;
    if (lw > 0 && lh > 0) {
        pw = std::min(pw, double(lw));
        ph = std::min(ph, double(lh));
    }
    double width = W, height = H;
    if (keep_aspect && pw > 0 && ph > 0) {
        if (pw / ph > double(W) / double(H)) {
            width = W;
            height = ph * W / pw;
        } else {
            height = H;
            width = pw * H / ph;
        }
    }
    return {int32_t(std::lround((W - width) / 2)), int32_t(std::lround((H - height) / 2)),
            int32_t(std::lround(width)), int32_t(std::lround(height))};
}

// At 120 Hz half the refresh, less a small margin, is 59.97. A target of 60 is within 5 percent
// and is lowered to 59.97, a target of 30 stays, and 0 (no target) becomes 59.97. At 60 Hz half is
// 29.985, too far below 60, so generation pauses and the target is returned unchanged.
double frame_gen_vsync_check(double rate, bool vsync, double refresh, bool running) {
    VsyncState& s = vsync_state();
    bool paused = false;
    double limit = rate;
    double half = 0;
    if (refresh > 0 && vsync && running) {
        half = refresh * 0.5 * 0.9995;
        if (rate > 0 && half < 0.95 * rate)
            paused = true;
        else
            limit = rate > 0 && rate <= half ? rate : half;
    }
    // Called again and again, so it logs only when the pause changes, plus once for the first
    // target seen with vsync on.
    if (paused != s.paused || (!s.announced && vsync && rate > 0)) {
        s.announced = true;
        if (paused)
            log_message(LOG_WARN, "framegen",
                        "frame generation paused: vsync is on and the display's %.0f Hz cannot show two "
                        "frames for each of the "
                        "game's %.0f: turn vsync off (or use a display of at least %.0f Hz) to use it",
                        refresh, rate, 2 * rate);
        else if (vsync && refresh > 0)
            log_message(LOG_INFO, "framegen",
                        "frame generation with vsync on a %.0f Hz display: the game renders at most %.2f fps "
                        "(just under half "
                        "the refresh rate)",
                        refresh, refresh * 0.5 * 0.9995);
    }
    s.paused = paused;
    return limit;
}

bool vsync_paused() {
    return vsync_state().paused;
}

const char* frame_gen_state_text(uint8_t state) {
    return state >= 1 && state <= 7 ? kStates[state - 1] : "?";
}
const char* frame_gen_pause_text(uint8_t reason) {
    return reason >= 1 && reason <= 4 ? kReasons[reason - 1] : "";
}

LiveFrameGenState live_frame_gen_state() {
    std::lock_guard<std::mutex> lock(status_mutex());
    return fg_record();
}

void update_frame_gen_status(const FrameGenFacts& f) {
    uint8_t reason = f.pause_reason;
    // Lost focus is reported only when nothing else explains the pause, and a focus reason is
    // dropped once the focus is back.
    if (!f.has_focus && reason == 0) reason = 4;
    if (f.has_focus && reason == 4) reason = 0;
    LiveFrameGenState s;
    // More frames shown than rendered in a measured window is the proof of generation: 240 shown
    // for 120 game frames counts, 120 for 120 does not.
    const bool generating = f.measured && f.game < f.shown;
    if (f.mode == 0) {
        s.fg_state = 1;
    } else if (f.mode == 3) {
        s.fg_is_fsr3 = true;
        s.fg_state = !(f.fsr3_dll && f.fsr3_ready) ? 7 : generating ? 4 : f.measured ? 3 : 2;
    } else {
        s.fg_is_dlssg = true;
        if (!f.dlssg_files)
            s.fg_state = 7;
        else if (!f.dlssg_available)
            s.fg_state = f.support_checked ? 6 : 2;
        else
            s.fg_state = generating ? 4 : 3;
        // Only a working or waiting back end can be paused; failed and unavailable keep their own
        // state.
        if (reason && (s.fg_state == 2 || s.fg_state == 3 || s.fg_state == 4)) s.fg_state = 5;
    }
    s.fg_reason = s.fg_state == 4 || s.fg_state == 5 ? reason : 0;
    s.fg_status = f.dlssg_status;
    s.fg_shown = f.shown;
    s.fg_game = f.game;
    // Tested first because the unsigned difference would wrap when fewer frames were shown than
    // rendered.
    s.fg_generated = f.shown > f.game ? f.shown - f.game : 0;
    s.fg_game_fps = f.game_fps;
    s.fg_shown_fps = f.shown_fps;
    std::lock_guard<std::mutex> lock(status_mutex());
    // Has to read the old record before the next line replaces it, so that a measurement once made
    // is kept.
    s.fg_measured = fg_record().fg_measured || f.game > 0;
    fg_record() = s;
}

// Eligible presents yes, yes, no, yes, yes give off, on, off, off, on. The restart is counted
// before `on_` can turn true, so a shape change on the present that switches on is not a restart.
bool FrameGenSwitch::present(bool eligible, bool changed_shape) {
    if (!eligible) {
        on_ = false;
        eligible_count_ = 0;
        return false;
    }
    ++eligible_count_;
    if (on_ && changed_shape) ++restarts_; // off and on again within this present
    if (eligible_count_ >= 2) on_ = true;
    return on_;
}

std::atomic<float>& frame_gen_ratio() {
    static std::atomic<float> r{0};
    return r;
}

float window_ratio(uint32_t shown, uint32_t game, uint32_t frames_on) {
    // With 120 game frames, generation on for 59 gives 0; on for 60 with 240 shown gives 2. The
    // first test also keeps the division away from zero.
    if (!game || !shown || frames_on * 2 < game) return 0;
    return float(shown) / float(game);
}

} // namespace zelk::gfx::upscale
