/*
 * Decides at each present whether DLSS-G runs, or hands the frame to FSR 3, and after the present
 * counts game and shown frames. Once a window of two seconds has passed, the counts become frame
 * rates, the shared ratio and a status update, and counting starts again. The step before the
 * present leaves the pause reason that the status later reports. Both steps work on one record
 * without a lock, so they must not run at the same time.
 */
#include "gfx/upscale/frame_gen_present.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/upscale/dlss_frame_gen.h"
#include "gfx/upscale/ffx_frame_gen.h"
#include "gfx/upscale/streamline.h"
#include "gfx/upscale/upscaler_availability.h"
#include "gfx/upscale/upscaler_settings.h"

#include <chrono>
#include <optional>

namespace zelk::gfx::upscale {
namespace {

// Statistics close after two seconds; between closings the status is refreshed at most four times
// a second.
constexpr int64_t kWindowNs = 2'000'000'000, kStatusNs = 250'000'000;

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// `start` stays empty until the first counted frame. FSR 3 measures shown frames as the growth of
// a present counter since `start_count`, while DLSS-G adds them up in `frames_shown`.
struct Window {
    std::optional<int64_t> start;
    uint64_t start_count = 0;
    uint32_t game_frames = 0, frames_on = 0, frames_shown = 0;
    // The last window's results.
    uint32_t shown = 0, game = 0;
    double game_fps = 0, shown_fps = 0;
    bool measured = false;
    std::optional<int64_t> last_status;
    uint64_t multi_at_start = 0, moves_at_start = 0;
};

struct Present {
    Window window;
    FrameGenSwitch dlssg_switch;
    VkExtent2D extent{};
    Rect rect;
    bool shaped = false;
    uint8_t pause_reason = 0;
    int64_t (*clock)() = steady_ns;
    FrameGenPresent last;
};
Present& present() {
    static Present* p = new Present;
    return *p;
}

// Called every frame, so it returns early within 250 ms of the last refresh unless forced. A
// closing window forces it so that new results show at once. The DLL search runs only in mode 3,
// as the mode test comes first.
void refresh_status(Present& p, bool force) {
    const int64_t now = p.clock();
    if (!force && p.window.last_status && now - *p.window.last_status < kStatusNs) return;
    p.window.last_status = now;
    FrameGenFacts f;
    f.mode = frame_gen_mode();
    f.fsr3_dll = f.mode == 3 && !find_frame_gen_dll().path.empty();
    f.fsr3_ready = f.mode == 3 && fsr3_frame_gen_ready();
    f.dlssg_files = streamline_started() && frame_gen_files() && dlss_files_present();
    f.dlssg_available = dlssg_available();
    f.support_checked = dlssg_support_checked();
    f.measured = p.window.measured;
    f.shown = p.window.shown;
    f.game = p.window.game;
    f.dlssg_status = dlssg_status();
    f.game_fps = p.window.game_fps;
    f.shown_fps = p.window.shown_fps;
    f.pause_reason = p.pause_reason;
    update_frame_gen_status(f);
}

// Closes the window with its results; the counts start again.
void close_window(Present& p, int64_t now, uint32_t shown) {
    Window& w = p.window;
    // `start` must hold a value here; both callers set it before they compare the elapsed time.
    const double seconds = double(now - *w.start) / 1e9;
    w.shown = shown;
    w.game = w.game_frames;
    w.game_fps = seconds > 0 ? w.game_frames / seconds : 0;
    w.shown_fps = seconds > 0 ? shown / seconds : 0;
    // Stays true once a window with a game frame has closed, so a later empty window does not
    // return the status to unmeasured.
    w.measured = w.measured || w.game_frames > 0;
    frame_gen_ratio().store(window_ratio(shown, w.game_frames, w.frames_on));
}

void reset_counts(Window& w, int64_t now, uint64_t count) {
    w.start = now;
    w.start_count = count;
    w.game_frames = w.frames_on = w.frames_shown = 0;
}

// Shown frames come from the swapchain's present counter. If it goes from 1000 to 1240 in two
// seconds with 120 game frames, that is 60 game fps and 120 shown fps, and the ratio is 2 if
// generation was on for at least 60 of them.
void fsr3_end(Present& p) {
    Window& w = p.window;
    if (!fsr3_frame_gen_ready()) {
        frame_gen_ratio().store(0);
        refresh_status(p, false);
        return;
    }
    w.game_frames += 1;
    w.frames_on += fsr3_generating();
    const uint64_t count = fsr3_last_present_count();
    const int64_t now = p.clock();
    if (!w.start) {
        w.start = now;
        w.start_count = count;
    } else if (count < w.start_count) {
        reset_counts(w, now, count); // a remade swapchain counts from 0 again
    }
    if (now - *w.start >= kWindowNs) {
        // The count cannot be below `start_count` here, because that case restarted the window
        // above, so the unsigned subtraction does not wrap.
        const uint32_t shown = uint32_t(count - w.start_count);
        close_window(p, now, shown);
        log_message(
            LOG_INFO, "framegen",
            "FSR 3: %.1f game fps, %.1f shown fps (swapchain presents), generation on %u of %u frames%s",
            w.game_fps, w.shown_fps, w.frames_on, w.game_frames,
            multi_evaluation_count() ? ", some frames had more than one DLSS evaluation" : "");
        // Must come before the counts are reset and after the window is closed, since the status
        // copies the closed window's results.
        refresh_status(p, true);
        reset_counts(w, now, count);
    }
    frame_gen_next_frame();
}

void dlssg_window_stats(Present& p) {
    Window& w = p.window;
    const int64_t now = p.clock();
    if (!w.start) reset_counts(w, now, 0);
    if (now - *w.start < kWindowNs) return;
    ZslReflexState rs{};
    double latency = 0, gpu = 0;
    int used = 0;
    if (reflex_reports(rs))
        for (const ZslReflexReport& r : rs.reports) {
            // Leaves out reports with no start, with an end not after the start, or longer than
            // one second, which would spoil the average. The order is tested before the
            // subtraction, so the difference is positive.
            if (!r.sim_start_us || r.sim_start_us >= r.gpu_render_end_us ||
                r.gpu_render_end_us - r.sim_start_us > 1'000'000)
                continue;
            latency += double(r.gpu_render_end_us - r.sim_start_us) / 1000.0;
            gpu += double(r.gpu_active_render_us) / 1000.0;
            ++used;
        }
    // With no usable report both averages stay 0 instead of being divided by zero.
    if (used) latency /= used, gpu /= used;
    close_window(p, now, w.frames_shown);
    log_message(LOG_INFO, "framegen",
                "%.1f game fps, %.1f shown fps, generation on %u of %u frames, status %u, last API error %d, "
                "Reflex sim start -> GPU "
                "end %.2f ms, GPU frame %.2f ms (%d frames)",
                w.game_fps, w.shown_fps, w.frames_on, w.game_frames, dlssg_status(), last_api_error(),
                latency, gpu, used);
    refresh_status(p, true);
    // The two counters are running totals, so the values saved at the last closing are taken off
    // and a past event is not reported again in every window.
    const uint64_t multi = multi_evaluation_count() - w.multi_at_start,
                   moves = sr_frame_index_moves() - w.moves_at_start;
    if (multi || moves)
        log_message(LOG_WARN, "framegen",
                    "%u frames had more than one DLSS evaluation (frame generation used the first one's "
                    "inputs; DLSS SR moved to a "
                    "new frame index %u times)",
                    unsigned(multi), unsigned(moves));
    w.multi_at_start = multi_evaluation_count();
    w.moves_at_start = sr_frame_index_moves();
    reset_counts(w, now, 0);
}

void dlssg_end(Present& p) {
    if (!streamline_started() || !load_frame_gen_functions()) {
        frame_gen_ratio().store(0);
        refresh_status(p, false);
        return;
    }
    // Does not return: without DLSS-G the marker, the move to the next frame and the Reflex frame
    // start below still run, and only the counting is left out.
    if (!dlssg_available()) {
        frame_gen_ratio().store(0);
        refresh_status(p, false);
    }
    pcl_marker(5);
    if (dlssg_available()) {
        // The window has to start before this frame is counted. Left to the statistics call below,
        // the reset there would wipe the first frame's counts.
        if (!p.window.start) reset_counts(p.window, p.clock(), 0);
        uint32_t status = 0, presented = 0;
        if (dlssg_query_state(status, presented)) p.window.frames_shown += presented;
        p.window.frames_on += frame_gen_frame().on;
        p.window.game_frames += 1;
        dlssg_window_stats(p);
        refresh_status(p, false);
    }
    frame_gen_next_frame();
    reflex_frame_start();
}

} // namespace

// Mode 3 goes to FSR 3 whole. For DLSS-G the switch is asked once per present, because it counts
// eligible presents in a row; a second call for the same image would turn generation on one
// present early.
void frame_gen_present_step(VkCommandBuffer cmd, VkExtent2D extent, const Rect& rect, bool hold) {
    Present& p = present();
    // Recorded before any early return, so the last present is known in every mode; the count is
    // read from the old record before it is replaced.
    p.last = {extent, rect, hold, p.last.presents + 1};
    const int32_t mode = frame_gen_mode();
    if (mode == 3) return fsr3_frame_step(cmd, extent, rect, hold);
    if ((mode != 1 && mode != 2) || !dlssg_available()) return;
    const uint32_t min = dlssg_min_size();
    const bool big_enough = extent.width >= min && extent.height >= min;
    const bool tagged = frame_gen_frame().tagged;
    const bool eligible = tagged && !hold && !vsync_paused() && mode == 1 && big_enough;
    // The first match wins: a vsync pause hides a too small backbuffer, and 2 is what remains when
    // neither applies.
    p.pause_reason = eligible ? 0 : vsync_paused() ? 1 : !big_enough ? 3 : 2;
    // `shaped` is false on the first present after an untag, so a new swapchain does not count as
    // a change of shape.
    const bool changed = p.shaped && (extent.width != p.extent.width || extent.height != p.extent.height ||
                                      rect.x != p.rect.x || rect.y != p.rect.y ||
                                      rect.width != p.rect.width || rect.height != p.rect.height);
    p.shaped = true;
    p.extent = extent;
    p.rect = rect;
    const bool was_on = p.dlssg_switch.on();
    const bool on = p.dlssg_switch.present(eligible, changed);
    // A new shape while generation stays on needs the off and on calls, as the branch below sees
    // no difference between the switch and the frame and would do nothing.
    if (changed && was_on && on) {
        set_dlssg(false);
        set_dlssg(true);
    } else if (on != frame_gen_frame().on) {
        set_dlssg(on);
    }
    // Asks the frame again rather than the switch, since the calls above may have changed it.
    if (frame_gen_frame().on) tag_backbuffer(cmd, rect.x, rect.y, rect.width, rect.height);
}

FrameGenPresent last_frame_gen_present() {
    return present().last;
}

// After this generation needs two eligible presents in a row again. The statistics window is left
// running.
void untag_frame_gen() {
    clear_dlssg_tags();
    Present& p = present();
    p.dlssg_switch = FrameGenSwitch{};
    p.shaped = false;
    p.extent = {};
    p.rect = {};
}

void end_frame_gen_frame() {
    Present& p = present();
    const int32_t mode = frame_gen_mode();
    if (mode == 3) return fsr3_end(p);
    if (mode == 1 || mode == 2) return dlssg_end(p);
}

void set_frame_gen_clock(int64_t (*now_ns)()) {
    // Null brings the steady clock back.
    present().clock = now_ns ? now_ns : steady_ns;
}

void reset_frame_gen_present() {
    Present& p = present();
    // The installed clock outlives the reset, so a test can set its clock first and reset
    // afterwards.
    int64_t (*clock)() = p.clock;
    p = Present{};
    p.clock = clock;
}

double frame_gen_frame_rate_target(double target, bool vsync, double refresh_hz) {
    if (!frame_gen_on()) return target;
    // Read once, on the first call with frame generation on; later changes of the setting have no
    // effect. A positive value replaces the display's rate.
    static const double test_hz = get_double("dlss", "frame_gen_test_refresh_hz", 0);
    return frame_gen_vsync_check(target, vsync, test_hz > 0 ? test_hz : refresh_hz, frame_gen_running());
}

PresentHooks frame_gen_present_hooks() {
    PresentHooks h;
    h.frame_rate_target = frame_gen_frame_rate_target;
    h.after_present = end_frame_gen_frame;
    // Runs before the images are remade, so that no tag is left on an image about to go away.
    h.before_new_images = untag_frame_gen;
    return h;
}

} // namespace zelk::gfx::upscale
