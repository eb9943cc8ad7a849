// apply_fps_limit and the process-wide frame-rate values.
#include "gfx/present/fps_limit.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/present/latency.h"
#include "gfx/present/present_hooks.h"
#include "hid/play_settings.h"
#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

namespace zelk::gfx {

namespace {

std::atomic<double> g_game_frame_rate{0}, g_game_rate{0}, g_latency_target{0};
std::atomic<float> g_display_refresh{0};
std::atomic<bool> g_window{false};
FpsLimitMemory g_memory; // apply_fps_limit runs on the play layer's thread

} // namespace

// Created on first use and shared by the whole process.
FrameLimiter& process_frame_limiter() {
    static FrameLimiter limiter;
    return limiter;
}

// Negative rates become 0, which compute_fps_target treats as an unknown game rate.
void set_game_frame_rate(double hz) {
    g_game_frame_rate.store(std::max(hz, 0.0));
}
double game_frame_rate() {
    return g_game_frame_rate.load(std::memory_order_relaxed);
}
void set_game_rate(double hz) {
    g_game_rate.store(std::max(hz, 0.0));
}
double game_rate() {
    return g_game_rate.load();
}

void set_latency_fps_target(double hz) {
    g_latency_target.store(std::max(hz, 0.0));
    // The target is also stored above, so it can be read back when there is no low-latency object.
    if (LowLatency* l = current_low_latency()) latency_set_fps_target(*l, hz);
}
double latency_fps_target() {
    return g_latency_target.load();
}

float forced_refresh_hz() {
    // The environment is read once, on the first call. The whole text has to be a number: "60"
    // gives 60, while "60Hz" gives 0, meaning nothing is forced.
    static const float value = [] {
        const std::string text = platform::get_env("ZELK_FORCE_REFRESH_HZ").value_or("");
        if (text.empty()) return 0.0f;
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        return end && end != text.c_str() && *end == 0 ? static_cast<float>(v) : 0.0f;
    }();
    return value;
}

void publish_display_refresh_hz(float hz) {
    g_display_refresh.store(hz);
}
float display_refresh_hz() {
    return g_display_refresh.load();
}

// A forced rate wins even without a window. Otherwise a run without a window gets 0, so it has no
// display rate to follow.
float pacing_refresh_hz(bool window) {
    const float forced = forced_refresh_hz();
    if (forced > 0 || !window) return std::max(forced, 0.0f);
    return std::max(display_refresh_hz(), 0.0f);
}

// Returns the frame rate to pace to, with 0 for no limit. A negative fps_limit follows the
// display, 0 is unlimited and a positive one is a cap. The memory only decides which messages are
// logged, never the result.
double compute_fps_target(const FpsLimitInput& in, FpsLimitMemory& m) {
    const double g = in.game_rate, l = static_cast<double>(in.fps_limit);
    // Compared before the memory is updated below, so a call with unchanged inputs does not repeat
    // its message.
    const bool changed = g != m.game_rate || l != m.fps_limit;
    double t = l;
    if (in.fps_limit < 0) {
        const float r = in.refresh;
        t = std::max(static_cast<double>(r), 0.0);
        if (r > 0 && g > 0 && g > t && (changed || r != m.auto_refresh))
            log_message(LOG_WARN, "play",
                        "the game runs at %.0f fps but [display] fps_limit = auto follows the display's %.0f "
                        "Hz: at most "
                        "%.0f fps are presented%s",
                        g, t, t,
                        in.vsync ? " (vsync is on too)"
                                 : "; a faster display or a numeric fps_limit lifts it");
        m.auto_refresh = r;
    } else if (in.fps_limit > 0 && g > 0 && l < g) {
        // A limit of 30 with a game rate of 60 gives 60.
        t = g;
        if (changed)
            log_message(LOG_INFO, "play",
                        "[display] fps_limit = %.0f is below the game's %.0f fps: the limit is raised to "
                        "%.0f for this run "
                        "(controls.ini keeps %.0f)",
                        l, g, g, l);
    }
    m.fps_limit = l;
    m.game_rate = g;
    if (in.vsync) {
        if (in.fps_limit == 0)
            t = 0;
        else {
            const double r = in.refresh;
            // Remembers the refresh rate it warned about, so the warning returns only when the
            // display's rate differs from that one.
            if (g > 0 && r > 0 && g > r && r != m.vsync_refresh) {
                m.vsync_refresh = r;
                log_message(LOG_WARN, "play",
                            "the game runs at %.0f fps but vsync is on and the display refreshes at %.0f Hz: "
                            "at most %.0f "
                            "fps are shown (turn vsync off, or use a faster display)",
                            g, r, r);
            }
            // With vsync, a target at or above the refresh rate is replaced by one just below it:
            // 120 on a 60 Hz display becomes 59.97. Without vsync_cap or a known refresh rate it
            // becomes 0 and vsync alone paces. A target below the refresh rate, such as 30, is
            // kept.
            if (t <= 0 || (r > 0 && t >= r)) t = r > 0 && in.vsync_cap ? r * 0.9995 : 0;
        }
    }
    return std::max(t, 0.0);
}

void set_pacing_window(bool window) {
    g_window.store(window);
}

void apply_fps_limit(const hid::PlaySettings& settings) {
    // Read from the configuration on the first call only; later edits do not reach a running
    // process.
    static const bool vsync_cap = get_bool("latency", "vsync_cap", true);
    FpsLimitInput in;
    in.vsync = settings.display.vsync;
    in.fps_limit = settings.display.fps_limit;
    in.game_rate = game_frame_rate();
    in.vsync_cap = vsync_cap;
    in.refresh = pacing_refresh_hz(g_window.load());
    double t = compute_fps_target(in, g_memory);
    // An installed hook has the last word on the target, and both the limiter and the latency code
    // receive its result.
    if (auto frame_gen = present_hooks().frame_rate_target) t = frame_gen(t, in.vsync, in.refresh);
    process_frame_limiter().set_fps_target(t);
    set_latency_fps_target(t);
}

} // namespace zelk::gfx
