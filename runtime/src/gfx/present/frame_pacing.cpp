// The frame boundary's and the present's pacing steps.
#include "gfx/present/frame_pacing.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/title_profile.h"
#include "gfx/present/fps_limit.h"
#include "gfx/present/frame_limiter.h"
#include "gfx/present/latency.h"

#include <atomic>
#include <mutex>

namespace zelk::gfx {

namespace {

// Runs the one limiter at either of two points and keeps a frame from being held at both.
// pace_frame_boundary stamps g_main_pacer_time after its step, and pace_present skips its own wait
// while that stamp is fresh; if the boundary stops being called, the present takes over after 250
// ms. The logged values behind g_interval_mutex only keep the interval message from repeating.
std::atomic<uint64_t> g_main_pacer_time{0};
std::mutex g_interval_mutex;
int32_t g_logged_interval = -1;
double g_logged_rate = -1;

} // namespace

bool pace_on_main() {
    static const bool main = get_string("latency", "pace", "main") != "present";
    return main;
}

bool main_pacer_recent() {
    const uint64_t t = g_main_pacer_time.load(std::memory_order_acquire);
    return t != 0 && now_ns() - t < 250000000ull;
}

void pace_frame_boundary(FrameLimiter* limiter) {
    LowLatency* l = current_low_latency();
    if (limiter && pace_on_main()) {
        if (l) latency_wait_frames_ahead(*l);
        // When Reflex already enforces the fps target, a second wait here would only add delay.
        // The stamp below is written either way, so the present does not wait in its place.
        if (!l || !latency_reflex_limits(*l)) limiter->wait();
        g_main_pacer_time.store(now_ns(), std::memory_order_release);
    }
    if (l) {
        latency_frame_boundary(*l);
        latency_on_input(*l);
    }
}

double pace_present(FrameLimiter* limiter, int32_t interval) {
    if (!limiter) return 0;
    static const double configured =
        get_double("nvn", "present_interval_hz", title_profile_published() ? 60.0 : 0.0);
    double fps = 0;
    if (configured > 0) {
        const double rate = game_rate() > 0 ? game_rate() : configured;
        {
            std::lock_guard<std::mutex> lock(g_interval_mutex);
            if (interval != g_logged_interval || rate != g_logged_rate) {
                g_logged_interval = interval;
                g_logged_rate = rate;
                log_message(LOG_INFO, "nvn", "present interval %d: the game's frame rate is %.2f fps",
                            interval, interval > 0 ? rate / interval : 0.0);
            }
        }
        // A rate of 60 with interval 2 caps at 30 fps; interval 0 gives 0, which is no cap. The
        // cap is stored even if the wait below is skipped, because the main thread's next wait
        // reads it.
        fps = interval >= 1 ? rate / interval : 0;
    }
    limiter->set_pacing_cap(fps);
    limiter->run_hook();
    if (pace_on_main() && main_pacer_recent()) return 0;
    limiter->wait();
    return static_cast<double>(limiter->last_wait_ns()) * 1e-6;
}

uint64_t latency_present_begin() {
    LowLatency* l = current_low_latency();
    return l ? latency_on_present(*l) : 0;
}

void latency_present_end() {
    if (LowLatency* l = current_low_latency()) latency_on_present_end(*l);
}

} // namespace zelk::gfx
