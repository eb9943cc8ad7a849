/*
 * Turns a frame's mouse totals and window state into mouse capture, map-cursor stick values, a
 * gated pointer action for the game glue, cursor visibility and a Joy-Con 2 mouse record.
 * pointer_frame runs these in order on a copy of the settings, and letterbox gives the picture
 * rectangle they measure against. State that must outlive the frame sits in one PointerMemory;
 * desktop_pointer_on_picture and warp_pointer_to_picture read it too, so they work on the last
 * frame's picture. Motion, click and wheel totals are consumed first and zeroed at the end.
 */
#include "play/pointer_frame.h"

#include "core/log.h"
#include "core/title_profile.h"
#include "hid/game_pointer.h"
#include "hid/jc2_mouse_feed.h"
#include "hid/play_host.h"
#include "hid/relative_mouse.h"
#include "play/platform_layer.h"
#include "play/play_runtime.h"
#include "play/play_source.h"
#include "play/play_state.h"
#include "services/hid/hid_nmouse.h"
#include "tt/tt_harness.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>

namespace zelk::play {
namespace {

// What the pointer work keeps from one frame to the next (frame thread only).
struct PointerMemory {
    // True when the capture held after the last update_capture was the Joy-Con 2 one; it decides
    // whether a release puts the pointer back.
    bool jc2_captured = false;
    bool have_sample = false;
    float sample_x = 0, sample_y = 0;
    uint64_t sample_ns = 0;
    bool gate_logged = false;
    int gate_tuple[4] = {};
    Jc2ClickHold clicks;
    // The last frame's picture in the window and whether a pointer position was known then.
    bool has_window = false, pointer_known = false;
    PictureRect picture;
};
PointerMemory& memory() {
    static PointerMemory m;
    return m;
}

bool engaged() {
    return hid::jc2_published().engaged.load();
}

const GameGlueOps* glue() {
    return title_profile().glue;
}

OutputSize game_output_size() {
    OutputSize out;
    // Without glue, or without this operation, the default OutputSize goes back to the caller.
    if (const GameGlueOps* g = glue(); g && g->output_size) g->output_size(&out);
    return out;
}

// Moves the desktop pointer to a picture point (0..1); gives the window point in window units.
void warp_to(const PictureRect& picture, double x, double y, double* wx, double* wy) {
    // Picture and totals are in pixels, SDL warps in window units. At density 2, x = 0.5 on a 3840
    // pixel wide picture at 0 is pixel 1920, so SDL gets 960 and the total gets 1920.
    float density = window_pixel_density();
    if (density <= 0) density = 1;
    *wx = (picture.x + x * picture.width) / density, *wy = (picture.y + y * picture.height) / density;
    if (SDL_Window* w = game_window()) SDL_WarpMouseInWindow(w, int(std::lround(*wx)), int(std::lround(*wy)));
    hid::PlayHost& host = hid::play_host();
    // The totals take the new position at once, so readers later in the frame need not wait for
    // SDL's motion event.
    host.totals.pointer_x = float(*wx * density);
    host.totals.pointer_y = float(*wy * density);
}

// Step 17's capture: camera capture while playing, Joy-Con 2 capture while that mouse is on.
void update_capture(const PointerFrame& f, const hid::PlaySettings& settings, const PictureRect& picture) {
    PointerMemory& m = memory();
    PlayState& st = ensure_play_state();
    const bool free_window = window_focused() && !window_minimized() && !f.menu_open;
    const bool binding = hid::play_host().capture.state.load() == 1;
    // The two captures need opposite engaged() states, and both give way to an open menu, lost
    // focus or a binding capture in progress.
    const bool camera = free_window && !binding && st.capture_mouse && f.playing && !engaged();
    const bool jc2 = free_window && !binding && settings.mouse.jc2_capture && engaged();
    const bool want = camera || jc2;
    const bool was_jc2 = m.jc2_captured;
    if (want != relative_mouse_enabled()) {
        // Entering capture takes the mouse-aim totals and drops them, so movement gathered before
        // it does not turn the camera.
        if (hid::set_relative_mouse(want) && want) take_mouse_aim();
        float gx = 0, gy = 0;
        // Only a release from Joy-Con 2 capture moves the pointer; after camera capture it stays
        // where SDL leaves it.
        if (!want && was_jc2 && hid::pointer_handoff().read_host_pointer(gx, gy)) {
            // The Windows pointer goes back to where the game's pointer is.
            const double x = std::clamp(double(gx), 0.0, 1.0), y = std::clamp(double(gy), 0.0, 1.0);
            double wx = 0, wy = 0;
            warp_to(picture, x, y, &wx, &wy);
            if (tt::tt_enabled())
                log_message(LOG_INFO, "play",
                            "Windows pointer put back at the game's pointer: %.3f,%.3f on the picture = "
                            "window %.0f,%.0f",
                            x, y, wx, wy);
        }
        if (tt::tt_enabled() || jc2 != was_jc2)
            log_message(LOG_INFO, "play", "mouse %s%s", want ? "captured" : "released",
                        (want ? jc2 : was_jc2) ? " (Joy-Con 2 mouse)" : (want ? " (camera)" : ""));
    } else if (jc2 != was_jc2) {
        // Reached when relative mode already matches what is wanted, for example on a direct
        // change from camera to Joy-Con 2 capture: SDL needs no call, only the log tells of it.
        log_message(LOG_INFO, "play", "mouse %s%s", jc2 ? "captured" : "released", " (Joy-Con 2 mouse)");
    }
    m.jc2_captured = want && jc2;
}

} // namespace

// Fits the output's aspect into the window and centres it. A 1920x1080 window with a 1280x960
// output has r = 1.333 below 1.778, so the picture is 1440x1080 at x = 240. Sizes below 1 count as
// 1, which keeps the later divisions defined, and an unknown output size fills the window.
PictureRect letterbox(int window_width, int window_height, int output_width, int output_height,
                      bool keep_aspect) {
    const double w = std::max(window_width, 1), h = std::max(window_height, 1);
    PictureRect p{0, 0, w, h};
    if (keep_aspect && output_width > 0 && output_height > 0) {
        const double r = double(output_width) / double(output_height);
        if (r > w / h)
            p.width = w, p.height = w / r;
        else
            p.width = r * h, p.height = h;
        p.x = (w - p.width) * 0.5;
        p.y = (h - p.height) * 0.5;
    }
    return p;
}

// x and y are written even when the point is outside. With a picture 1440 wide at x = 240, pixel
// 960 gives 0.5 and pixel 1680 gives 1, which already counts as outside.
bool window_to_picture(const PictureRect& picture, double px, double py, double& x, double& y) {
    x = (px - picture.x) / picture.width;
    y = (py - picture.y) / picture.height;
    return x >= 0 && x < 1 && y >= 0 && y < 1;
}

// Full deflection means a speed of 0.8 window heights per second. At 1080 pixels and 16 ms that is
// 0.8 * 1080 * 0.016 = 13.8 pixels, so a move of 6.9 gives 0.5. The 1 ms floor prevents a division
// by zero, and y changes sign because window y grows downwards.
void map_cursor_stick(double dx, double dy, int window_pixel_height, double elapsed_s, float out[2]) {
    const double height = window_pixel_height < 2 ? 1.0 : double(window_pixel_height);
    const double scale = 1.0 / (0.8 * height * std::max(elapsed_s, 0.001));
    out[0] = float(std::clamp(dx * scale, -1.0, 1.0));
    out[1] = float(-std::clamp(dy * scale, -1.0, 1.0));
}

// A click pressed and released within one frame would otherwise be too short to show as a held
// button. Pressed at 1000 ms, it keeps its bit until just before 1050 ms, and a new click restarts
// the time.
uint64_t Jc2ClickHold::update(bool active, bool enabled, uint32_t held, uint32_t pressed, uint64_t now_ns) {
    if (!active || !enabled) {
        // Forgetting the deadlines here stops an old click from coming back when the mouse becomes
        // active again within 50 ms.
        until_[0] = until_[1] = 0;
        return 0;
    }
    static constexpr uint64_t kPad[2] = {kPadR, kPadZR};
    uint64_t word = 0;
    for (int b = 0; b < 2; ++b) {
        if (pressed & (1u << b)) until_[b] = now_ns + kHoldNs;
        if ((held & (1u << b)) || now_ns < until_[b]) word |= kPad[b];
    }
    return word;
}

void pointer_frame(PlayRuntime& rt, const PointerFrame& f) {
    PointerMemory& m = memory();
    PlayState& st = ensure_play_state();
    hid::PlaySettings settings;
    {
        // The copy keeps the lock short: the glue calls and SDL work below run without it.
        std::lock_guard<std::mutex> lock(st.mutex);
        settings = st.settings;
    }
    hid::PlayHost& host = hid::play_host();
    const bool harness = tt::tt_enabled();
    int pw = 0, ph = 0;
    if (rt.has_window) window_pixel_size(&pw, &ph);
    const OutputSize output = game_output_size();
    const PictureRect picture = letterbox(pw, ph, output.width, output.height, settings.display.keep_aspect);
    const hid::GamePointer pointer = hid::game_pointer();
    // Under the test harness a window counts as attended without focus.
    const bool attended = rt.has_window && (window_focused() || harness);

    // 17: capture, then the map cursor.
    float left[2] = {0, 0}, right[2] = {0, 0};
    const float px = host.totals.pointer_x, py = host.totals.pointer_y;
    const bool sample = rt.has_window && host.menu_pointer.position_valid;
    // Stored without a window as well, so that the two functions at the end of the file see
    // has_window false and do nothing.
    m.has_window = rt.has_window, m.pointer_known = sample, m.picture = picture;
    if (rt.has_window) {
        update_capture(f, settings, picture);
        // Movement needs a known position in both this frame and the last one, otherwise the first
        // sample would look like a jump. If the game accepts both sticks, the left one gets it.
        if (f.context == 3 && settings.mouse.menu_cursor && pointer.menu_cursor && attended && !f.menu_open &&
            m.have_sample && sample && (pointer.use_left_stick || pointer.use_right_stick)) {
            const double elapsed = double(f.now - m.sample_ns) / 1e9;
            map_cursor_stick(px - m.sample_x, py - m.sample_y, ph, elapsed,
                             pointer.use_left_stick ? left : right);
        }
    }
    // 18: the sample for the next frame, the sticks for the mapper, the menu-cursor switch.
    m.have_sample = sample, m.sample_x = px, m.sample_y = py, m.sample_ns = f.now;
    // Written every frame, zeros included, so a deflection ends in the first frame that no longer
    // meets the map-cursor conditions.
    if (rt.mapper) {
        std::lock_guard<std::mutex> lock(rt.mapper->mutex());
        std::copy(left, left + 2, rt.mapper->map_cursor_left);
        std::copy(right, right + 2, rt.mapper->map_cursor_right);
    }
    hid::set_game_pointer_menu_cursor(settings.mouse.menu_cursor);

    // 19: the menu pointer gate.
    const bool minimised = rt.has_window && window_minimized();
    // The harness lifts the need for focus but not the need for a window that is not minimised.
    const bool gate = f.context == 4 && !f.playing && rt.has_window && !f.menu_open && !minimised && attended;
    if (harness) {
        const int tuple[4] = {rt.has_window, f.playing, f.context, f.menu_open};
        // Logs the first frame and then only changes of these four values; a change of the
        // minimised state or of the gate alone adds no line.
        if (!m.gate_logged || !std::equal(tuple, tuple + 4, m.gate_tuple)) {
            m.gate_logged = true;
            std::copy(tuple, tuple + 4, m.gate_tuple);
            log_message(
                LOG_INFO, "play",
                "menu pointer gate: window %d playing %d ctx %d (menu %d) minimized %d overlay %d -> %d",
                rt.has_window ? 1 : 0, f.playing ? 1 : 0, int(f.context), 4, minimised ? 1 : 0,
                f.menu_open ? 1 : 0, gate ? 1 : 0);
        }
    }

    // 20: the picture mapping for the game's pointer action.
    if (const GameGlueOps* g = glue(); g && g->pointer_action) {
        // The glue is called with the gate closed too, and sees a minimised window as 0x0.
        PictureMapping mapping;
        mapping.window_width = minimised ? 0 : pw;
        mapping.window_height = minimised ? 0 : ph;
        mapping.output_width = output.width;
        mapping.output_height = output.height;
        mapping.aspect = std::max(output.aspect, 0.0);
        mapping.keep_aspect = settings.display.keep_aspect;
        // Zero means no input to play; another value is queued as a pulse of pulse_ms.
        if (uint32_t input = g->pointer_action(gate, &mapping); input && rt.mapper)
            rt.mapper->queue_action_pulse(uint8_t(input), f.now, settings.timing.pulse_ms);
    }

    // The steps above also serve a run without a window; the cursor, the feed and the clearing of
    // the totals do not.
    if (!rt.has_window) return;
    const bool relative = relative_mouse_enabled();
    const bool jc2_active = !f.menu_open && engaged();
    // 22: the cursor.
    if (!relative) {
        // The order is the priority: an open menu shows the cursor, then an engaged Joy-Con 2
        // mouse hides it, then the gated menu follows the game's own pointer. Relative mode skips
        // this, since SDL hides the cursor itself there.
        const bool visible = f.menu_open                            ? true
                             : jc2_active                           ? false
                             : (gate && settings.mouse.menu_cursor) ? pointer.visible
                                                                    : true;
        if (visible != (SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE))
            SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE);
    }
    // 23: the Joy-Con 2 mouse feed.
    const bool enabled = !f.menu_open && !minimised && (window_focused() || harness);
    double x = 0, y = 0;
    // While captured the desktop position means nothing, so the mouse counts as over the picture.
    const bool over = relative || window_to_picture(picture, px, py, x, y);
    const bool active = enabled && over;
    hid::PlayInputTotals& t = host.totals;
    hid::Jc2FrameRecord record;
    record.active = enabled;
    record.over_picture = over;
    // Motion and new clicks off the picture stay out of the record and are still zeroed below, so
    // they are lost rather than delivered late. Held buttons and the wheel pass regardless of
    // position.
    if (active) {
        record.motion_x = t.motion_x, record.motion_y = t.motion_y;
        record.distance = std::sqrt(t.motion_x * t.motion_x + t.motion_y * t.motion_y);
        record.pressed_buttons = t.pressed_mask;
    }
    record.held_buttons = f.menu_open ? 0 : t.held_mask;
    record.wheel_x = t.wheel_x, record.wheel_y = t.wheel_y;
    hid::jc2_wake_threshold().store(float(std::max(settings.mouse.jc2_wake, 0.0)));
    hid::feed_jc2_mouse(record, settings.mouse.jc2_speed, f.now);
    if (jc2_active && (t.motion_x != 0 || t.motion_y != 0 || t.pressed_mask)) host.last_input_device = 1;
    // Must run before pressed_mask is cleared. The result is stored even when 0, which is how a
    // release reaches the source.
    const uint64_t word = m.clicks.update(jc2_active, enabled, t.held_mask, t.pressed_mask, f.now);
    if (rt.source) rt.source->mouse_buttons.store(word);
    // These add up between frames, so clearing them keeps the next frame from counting them twice.
    // held_mask and the pointer position are current state and stay.
    t.motion_x = t.motion_y = 0;
    t.pressed_mask = 0;
    t.wheel_x = t.wheel_y = 0;
}

// Returns before touching x and y when there is no window or position; off the picture they are
// written and the result is false.
bool desktop_pointer_on_picture(double* x, double* y) {
    const PointerMemory& m = memory();
    if (!m.has_window || !m.pointer_known) return false;
    const hid::PlayHost& host = hid::play_host();
    return window_to_picture(m.picture, host.totals.pointer_x, host.totals.pointer_y, *x, *y);
}

void warp_pointer_to_picture(double x, double y) {
    const PointerMemory& m = memory();
    if (!m.has_window) return;
    x = std::clamp(x, 0.0, 1.0), y = std::clamp(y, 0.0, 1.0);
    // While the mouse is captured the pointer is hidden: it goes there when the capture ends.
    hid::pointer_handoff().set_host_pointer(float(x), float(y));
    // The hand-off point above is already set, and update_capture reads it when a Joy-Con 2
    // capture ends.
    if (relative_mouse_enabled()) return;
    // A pointer already there is left alone: a warp is a motion event of its own.
    const hid::PlayHost& host = hid::play_host();
    // Compared in pixels like the totals, before the conversion to window units.
    const double px = m.picture.x + x * m.picture.width, py = m.picture.y + y * m.picture.height;
    if (std::abs(px - host.totals.pointer_x) < 1.0 && std::abs(py - host.totals.pointer_y) < 1.0) return;
    double wx = 0, wy = 0;
    warp_to(m.picture, x, y, &wx, &wy);
}

} // namespace zelk::play
