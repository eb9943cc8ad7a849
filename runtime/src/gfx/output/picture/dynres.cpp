/*
 * Raises and lowers the render scale in steps of a tenth to hold a target frame rate. dynres_tick
 * turns a running frame count into fps windows of at least half a second, and a change it decides
 * on goes through set_render_scale to the installed listener. Most steps are probes: the fps
 * before and after are compared, and the step is kept or undone. Settings and the on/off switch
 * live in the atomic shared record, while the controller's own state is used without a lock.
 */
#include "gfx/output/picture/dynres.h"

#include <algorithm>
#include <cmath>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"

namespace zelk::gfx {

namespace {

int64_t steady_ns() {
    return static_cast<int64_t>(now_ns());
}
DynresClock g_clock = steady_ns;

// Keeps the scale in force and the last frame count; clearing initialized makes the next active
// tick start new windows.
void reset(DynresState& s) {
    const float scale = s.scale;
    const uint64_t seen = s.last_frames_seen;
    s = DynresState{};
    s.scale = scale;
    s.last_frames_seen = seen;
}

double mean(const DynresState& s) {
    double sum = 0;
    for (int i = 0; i < s.samples; ++i)
        sum += s.fps[i];
    return s.samples ? sum / s.samples : 0.0;
}

// A settle of 5 means two windows are thrown away while the new scale takes effect, then three are
// averaged for the verdict. probe and fps_before are not touched by set_render_scale.
void step_probe(DynresState& s, float to, const char* why, double avg, double target, int32_t probe) {
    s.fps_before = avg;
    set_render_scale(to, why, avg, target);
    s.probe = probe;
    s.settle = 5;
}

} // namespace

DynresShared& dynres_shared() {
    static DynresShared shared;
    return shared;
}
DynresState& dynres_state() {
    static DynresState state;
    return state;
}

// Null restores the steady clock. elapsed_ms does not use this clock.
void set_dynres_clock(DynresClock clock) {
    g_clock = clock ? clock : steady_ns;
}

void reset_dynres_for_tests() {
    dynres_state() = DynresState{};
    DynresShared& sh = dynres_shared();
    sh.enabled = true;
    sh.target_override_x10 = sh.min_override_x100 = sh.gain_override_x10 = -1;
    sh.scale_percent = 100;
    sh.listener = nullptr;
    sh.frame_stamp_ms = 0;
}

// Counts from the first call; the added 1 keeps early stamps apart from the 0 that means no stamp
// after a reset.
uint32_t elapsed_ms() {
    static const uint64_t start = now_ns();
    return static_cast<uint32_t>((now_ns() - start) / 1000000) + 1;
}

// The config value is read once, on the first call; a non-negative override wins and is in tenths,
// so 600 means 60 fps.
double dynres_target_fps() {
    static const double setting = get_double("nvn", "dynres_target", 0.0);
    const int32_t o = dynres_shared().target_override_x10.load(std::memory_order_relaxed);
    return o >= 0 ? o / 10.0 : setting;
}
float dynres_min_scale() {
    static const double setting = get_double("nvn", "dynres_min", 0.7);
    const int32_t o = dynres_shared().min_override_x100.load(std::memory_order_relaxed);
    return static_cast<float>(std::clamp(o >= 0 ? o / 100.0 : setting, 0.5, 1.0));
}
double dynres_least_gain() {
    static const double setting = get_double("nvn", "dynres_gain", 3.0);
    const int32_t o = dynres_shared().gain_override_x10.load(std::memory_order_relaxed);
    return std::clamp(o >= 0 ? o / 10.0 : setting, 0.0, 50.0);
}

ScaleListener scale_listener() {
    return dynres_shared().listener.load();
}

// Null is ignored, so this cannot remove a listener. A later one replaces the first without a
// second log line.
void install_scale_listener(ScaleListener listener) {
    if (!listener) return;
    if (dynres_shared().listener.exchange(listener)) return;
    log_message(
        LOG_INFO, "nvn.tex",
        "[dynres] on: target %.0f fps, lowest scale %.2f, least gain per step %.1f%%, steps of %.0f%%",
        dynres_target_fps(), double(dynres_min_scale()), dynres_least_gain(), 10.0);
}

// Only flips the flag; the next dynres_tick returns the scale to 1.
void set_dynres_enabled(bool on) {
    if (dynres_shared().enabled.exchange(on) != on)
        log_message(LOG_INFO, "nvn.tex", "[dynres] %s (the menu)", on ? "on" : "off");
}

float set_render_scale(float scale, const char* reason, double fps, double target) {
    DynresState& st = dynres_state();
    const float lowest = dynres_min_scale();
    // Rounds to a tenth, then applies the limits: 0.64 becomes 0.6 and, with a lowest scale of
    // 0.7, ends at 0.7. Values within 0.001 of 1 become exactly 1, which the comparisons with 1.0f
    // rely on.
    float s = std::round(scale / 0.1f) * 0.1f;
    s = s > 1.0f ? 1.0f : std::max(lowest, s);
    if (std::fabs(s - 1.0f) <= 0.001f) s = 1.0f;
    if (s == st.scale) return s;
    log_message(LOG_INFO, "nvn.tex", "[dynres] render scale %.2f -> %.2f (%s; %.1f fps, target %.0f)",
                double(st.scale), double(s), reason, fps, target);
    st.scale = s;
    dynres_shared().scale_percent.store(static_cast<int32_t>(std::lround(100.0f * s)));
    if (ScaleListener l = scale_listener()) l(s);
    st.last_change_ns = g_clock();
    // Windows measured at the old scale must not be averaged with those at the new one.
    st.samples = st.under_count = 0;
    return s;
}

void dynres_tick(uint64_t frames) {
    DynresShared& sh = dynres_shared();
    DynresState& st = dynres_state();
    sh.frame_stamp_ms.store(elapsed_ms(), std::memory_order_relaxed);
    ScaleListener listener = scale_listener();
    if (!listener || !sh.enabled.load()) {
        if (listener && st.scale != 1.0f) {
            log_message(LOG_INFO, "nvn.tex", "[dynres] render scale %.2f -> 1.00 (switched off)",
                        double(st.scale));
            st.scale = 1.0f;
            sh.scale_percent.store(100);
            listener(1.0f);
        }
        if (st.initialized) reset(st);
        return;
    }
    const int64_t now = g_clock();
    if (!st.initialized) {
        st.initialized = true;
        st.started_ns = st.window_start_ns = st.last_frame_ns = st.last_change_ns = now;
        st.window_start_frames = frames;
        return;
    }
    // No new frame yet: returning before last_frame_ns is updated lets the gap keep growing.
    if (frames == st.last_frames_seen) return;
    st.longest_gap_s = std::max((now - st.last_frame_ns) / 1e9, st.longest_gap_s);
    st.last_frames_seen = frames;
    st.last_frame_ns = now;
    const double w = (now - st.window_start_ns) / 1e9;
    if (w < 0.5) return;
    const uint64_t count = frames - st.window_start_frames;
    const bool few = count < 5;
    const double gap = st.longest_gap_s;
    st.window_start_ns = now;
    st.window_start_frames = frames;
    st.longest_gap_s = 0;
    const double fps = count / w;
    const double target = dynres_target_fps();
    const int64_t now2 = g_clock();
    if (!(target > 0)) {
        if (st.scale != 1.0f) set_render_scale(1.0f, "target off", fps, target);
        st.probe = 0;
        return;
    }
    // Drops windows with a hitch. At 60 fps a gap of 0.08 s spans 4.8 frames, over the limit of 4,
    // so it is dropped; at 40 fps it spans 3.2 and counts. A running probe then skips one more
    // window and measures three afresh.
    if (few || gap > 0.1 || gap * fps > 4.0) {
        if (st.probe) st.settle = 4;
        st.samples = st.under_count = 0;
        return;
    }
    if (st.probe && st.settle >= 4) {
        st.settle -= 1;
        return;
    }
    st.fps[2] = st.fps[1];
    st.fps[1] = st.fps[0];
    st.fps[0] = fps;
    st.samples = std::min(st.samples + 1, 3);
    const double avg = mean(st);
    const double since = (now2 - st.last_change_ns) / 1e9;
    const double least = dynres_least_gain();
    // Verdict on a step down. With a target of 60 and a least gain of 3%, going from 50 to 51 fps
    // gains 2% and is undone; reaching 59.4 fps keeps the step whatever the gain.
    if (st.probe == 1) {
        if (--st.settle > 0) return;
        const double before = st.fps_before;
        const double gain = before > 0 ? (avg - before) / before * 100.0 : 0.0;
        st.probe = 0;
        if (least > 0 && gain < least && avg < 0.99 * target) {
            log_message(LOG_INFO, "nvn.tex",
                        "[dynres] %.2f gained %+.1f%% (%.1f -> %.1f fps), under %.1f%%: undone, not tried "
                        "again for %.0f s",
                        double(st.scale), gain, before, avg, least, st.cooldown_s);
            // Must precede set_render_scale, which changes st.scale. The wait uses the current
            // cooldown, which then doubles up to 480 s.
            st.blocked_scale = st.scale;
            st.retry_after_ns = now2 + static_cast<int64_t>(st.cooldown_s * 1e9);
            st.cooldown_s = std::min(2 * st.cooldown_s, 480.0);
            set_render_scale(st.scale + 0.1f, "too little gain", avg, target);
        } else {
            log_message(LOG_INFO, "nvn.tex", "[dynres] %.2f kept: %+.1f%% (%.1f -> %.1f fps)",
                        double(st.scale), gain, before, avg);
            st.cooldown_s = 60;
            st.samples = 0;
        }
        return;
    }
    // Verdict on a step up. With a target of 60 and a least gain of 3%, 60 to 57 fps loses 5% and
    // is reversed, while 50 to 49 loses 2%, so the higher scale stays and the lower one is blocked
    // for the cooldown.
    if (st.probe == 2) {
        if (--st.settle > 0) return;
        const double before = st.fps_before;
        st.probe = 0;
        const char* reason = nullptr;
        if (avg >= 0.97 * target)
            reason = "target held";
        else {
            const double loss = before > 0 ? (before - avg) / before * 100.0 : 0.0;
            if (least > loss)
                reason = "the lower scale gained too little";
            else {
                st.up_interval_s = std::min(2 * st.up_interval_s, 160.0);
                set_render_scale(st.scale - 0.1f, "the step up cost too much", avg, target);
                return;
            }
        }
        log_message(LOG_INFO, "nvn.tex", "[dynres] %.2f kept: %.1f -> %.1f fps (%s)", double(st.scale),
                    before, avg, reason);
        if (avg < 0.97 * target) {
            st.blocked_scale = st.scale - 0.1f;
            st.retry_after_ns = now2 + static_cast<int64_t>(st.cooldown_s * 1e9);
        }
        st.up_interval_s = 10;
        st.samples = 0;
        return;
    }
    if (st.samples < 3 || (now2 - st.started_ns) / 1e9 < 30.0) return;
    const double hi = std::max({st.fps[0], st.fps[1], st.fps[2]}),
                 lo = std::min({st.fps[0], st.fps[1], st.fps[2]});
    // Unsteady fps gives no basis for a step: 57, 60 and 63 spread by 6, over 8% of their mean,
    // 4.8.
    if (hi - lo > 0.08 * avg) {
        st.under_count = 0;
        return;
    }
    const float lowest = dynres_min_scale();
    if (st.scale < lowest - 0.001f) {
        set_render_scale(lowest, "lowest scale raised", avg, target);
        return;
    }
    // With a target of 60, below 58.2 counts as under and a step up needs 59.4; between them the
    // scale rests, which prevents swinging.
    const bool under = avg < 0.97 * target;
    st.under_count = under ? st.under_count + 1 : 0;
    if (since < 5.0) return;
    if (under) {
        const float candidate = st.scale - 0.1f;
        if (st.under_count >= 3 && candidate >= lowest - 0.001f) {
            // The block also covers scales below the blocked one.
            const bool blocked =
                st.blocked_scale > 0 && candidate <= st.blocked_scale + 0.001f && now2 < st.retry_after_ns;
            if (!blocked) {
                step_probe(st, candidate, "under the target", avg, target, 1);
                return;
            }
        }
        // No step down was possible, so after a longer wait a step up tests whether the lower
        // scale is worth its loss of detail.
        if (st.scale < 1.0f && since > std::max(45.0, st.up_interval_s))
            step_probe(st, st.scale + 0.1f, "checking what the lower scale gains", avg, target, 2);
        return;
    }
    if (avg >= 0.99 * target && st.scale < 1.0f && since > st.up_interval_s)
        step_probe(st, st.scale + 0.1f, "target held", avg, target, 2);
}

} // namespace zelk::gfx
