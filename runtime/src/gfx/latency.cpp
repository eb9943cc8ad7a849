// The low-latency controller's frame boundary, frames-ahead wait and present bookkeeping.
#include "gfx/latency.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/fps_limit.h"
#include "gfx/frame_pacing.h"
#include "gfx/vk_device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

namespace zelk::gfx {

namespace {

// The release store in publish_low_latency pairs with the acquire load in current_low_latency, so
// a thread that sees the pointer also sees the fields filled in before it.
std::atomic<LowLatency*> g_current{nullptr};
// When the last present is older than this, the frames-ahead wait is skipped.
constexpr uint64_t kRecentPresent = 250000000; // ns
// The longest one frame boundary can block on presents that do not come.
constexpr auto kInFlightWait = std::chrono::milliseconds(100);

uint64_t now_of(const LowLatency& l) { return l.now ? l.now() : now_ns(); }

const char* const kBackEndNames[] = {"none", "NVIDIA Reflex (VK_NV_low_latency2)", "AMD Anti-Lag 2 (VK_AMD_anti_lag)"};

} // namespace

// An unknown mode string matches no entry and leaves the mode at 0, off.
LatencySettings latency_output_settings() {
    static const std::string_view kModes[] = {"off", "auto", "on", "boost"};
    LatencySettings s;
    const std::string mode = get_string("latency", "mode", "off");
    for (uint8_t i = 0; i < 4; ++i)
        if (mode == kModes[i]) s.mode = i;
    const int64_t ahead = get_int("latency", "frames_ahead", -1);
    // The cap is applied in 64 bits before narrowing, so a huge setting cannot wrap: 7 gives 3,
    // and -5 gives -1 for no limit.
    s.frames_ahead = ahead < 0 ? -1 : static_cast<int32_t>(std::min<int64_t>(ahead, 3));
    s.log_timings = get_bool("latency", "log_timings", false);
    return s;
}

// The caller owns the result until it publishes it. The back end stays 0 and active stays false on
// each path, so the mode decides only who runs the limiter: mode 0 follows pace_on_main, the
// others force it to the frame boundary.
LowLatency* make_low_latency(const LatencyInputs& in) {
    auto* l = new LowLatency;
    l->now = in.now;
    l->fps_target = latency_fps_target();
    l->mode = in.settings.mode;
    l->frames_ahead = in.settings.frames_ahead;
    l->log_timings = in.settings.log_timings;
    if (l->mode == 0) {
        l->limiter_at_boundary = in.pace_on_main;
    } else {
        // The driver back ends (Reflex's sleep and markers, Anti-Lag's stage updates) are not driven
        // by this build: a device that offers them runs the frames-ahead limit alone, as one that
        // offers neither does.
        if (in.low_latency2 && in.present_id)
            log_message(LOG_WARN, "lowlat", "the GPU offers %s, which this build does not drive: off", kBackEndNames[1]);
        else if (in.anti_lag)
            log_message(LOG_WARN, "lowlat", "the GPU offers %s, which this build does not drive: off", kBackEndNames[2]);
        else
            log_message(LOG_WARN, "lowlat",
                        "low latency requested, but the GPU has neither VK_NV_low_latency2 (with present id) nor "
                        "VK_AMD_anti_lag: off");
        l->limiter_at_boundary = true;
    }
    l->ab_period_s = in.ab_period_s;
    // Seconds become nanoseconds on the controller's own clock: 2.5 s puts the first toggle
    // 2500000000 ns from now. A period of 0 never toggles.
    if (l->ab_period_s > 0) l->next_toggle = now_of(*l) + static_cast<uint64_t>(l->ab_period_s * 1e9);
    // The per-frame functions test this flag first, without the mutex, so it is settled here
    // before the controller is published. With mode 0, pacing in the present call and no timings
    // log, they all return at once.
    l->tracking = l->active || l->limiter_at_boundary || l->log_timings;
    log_message(LOG_INFO, "lowlat", "frame pacing: %s (frames_ahead %d)",
                in.pace_on_main ? "limiter at the frame boundary" : "limiter in the present call", l->frames_ahead);
    log_message(LOG_INFO, "lowlat", "low latency: %s (mode %d, backend %s)", l->active ? "on" : "off", l->mode,
                low_latency_name(*l));
    return l;
}

void start_low_latency(const Device& device) {
    LatencyInputs in;
    in.settings = latency_output_settings();
    in.low_latency2 = device.low_latency2;
    in.present_id = device.present_id;
    in.anti_lag = device.anti_lag;
    in.pace_on_main = pace_on_main();
    in.ab_period_s = get_double("latency", "ab_toggle_s", 0);
    // The old controller goes first, because publishing only overwrites the pointer and would leak
    // it.
    stop_low_latency();
    publish_low_latency(make_low_latency(in));
}

void stop_low_latency() { destroy_low_latency(current_low_latency()); }

void destroy_low_latency(LowLatency* l) {
    if (!l) return;
    LowLatency* expected = l;
    // Clears the published pointer only if it still names this controller, so destroying an
    // unpublished one leaves the current one in place. The delete waits for nobody: threads that
    // fetched the pointer must have finished with it.
    g_current.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    delete l;
}

void publish_low_latency(LowLatency* l) { g_current.store(l, std::memory_order_release); }
LowLatency* current_low_latency() { return g_current.load(std::memory_order_acquire); }
const char* low_latency_name(const LowLatency& l) { return l.back_end <= 2 ? kBackEndNames[l.back_end] : "none"; }

void latency_set_fps_target(LowLatency& l, double hz) {
    std::lock_guard<std::mutex> lock(l.mutex);
    l.fps_target = std::max(hz, 0.0);
}

bool latency_reflex_limits(const LowLatency& l) { return l.back_end == 1 && l.active; }

// Blocks until at most frames_ahead earlier frames await their present. The boundary calls it
// before adding its own id, so 0 waits for every earlier frame and 1 lets one remain. It takes the
// mutex itself, so the caller must not hold it.
void latency_wait_frames_ahead(LowLatency& l) {
    if (!l.tracking) return;
    std::unique_lock<std::mutex> lock(l.mutex);
    if (!l.limiter_at_boundary || !l.ab_on || l.frames_ahead < 0) return;
    const uint64_t now = now_of(l);
    const bool recent = l.last_present_time != 0 && now - l.last_present_time <= kRecentPresent;
    const size_t allowed = static_cast<size_t>(l.frames_ahead);
    if (recent) {
        // The wait releases the mutex, which lets latency_on_present remove ids. After 100 ms
        // without enough presents the ids are dropped, so the next boundary does not wait for the
        // same frames again.
        if (!l.in_flight_cv.wait_for(lock, kInFlightWait, [&] { return l.in_flight.size() <= allowed; }))
            l.in_flight.clear();
    } else {
        l.in_flight.clear(); // presents stalled: nothing to wait for
    }
}

void latency_frame_boundary(LowLatency& l) {
    if (!l.tracking) return;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        // Counting before use makes the first id 1, which leaves 0 free to mean no frame. Input
        // that arrives from here on is stamped for this id.
        id = ++l.frame_counter;
    }
    const uint64_t t0 = now_of(l);
    if (l.ab_period_s > 0 && t0 >= l.next_toggle) {
        std::lock_guard<std::mutex> lock(l.mutex);
        l.ab_on = !l.ab_on;
        l.next_toggle = t0 + static_cast<uint64_t>(l.ab_period_s * 1e9);
        l.last_toggle = t0;
        // The next sample then starts a new average, so latencies from the on and off phases do
        // not mix.
        l.input_to_present_valid = false;
    }
    latency_wait_frames_ahead(l);
    const uint64_t t1 = now_of(l);
    std::lock_guard<std::mutex> lock(l.mutex);
    // A moving average in milliseconds with 5% weight for the new wait: 2.0 ms before and a 10 ms
    // wait give 1.9 + 0.5 = 2.4 ms.
    l.sleep_avg_ms = 0.95 * l.sleep_avg_ms + 0.05 * static_cast<double>(t1 - t0) / 1e6;
    // Added only after the wait, so a frame never waits for itself. The trim below bounds the list
    // when no limit is set and presents fall behind; the oldest ids go first.
    l.in_flight.push_back(id);
    while (l.in_flight.size() > kMaxInFlight) l.in_flight.pop_front();
    ++l.boundaries;
}

void latency_on_input(LowLatency& l) {
    if (!l.tracking) return;
    std::lock_guard<std::mutex> lock(l.mutex);
    // A ring of 64 slots indexed by frame id, so frame 70 uses slot 6. A later input in the same
    // frame overwrites the earlier one.
    l.input_times[l.frame_counter % 64] = now_of(l);
}

uint64_t latency_on_present(LowLatency& l) {
    if (!l.tracking) return 0;
    uint64_t a = 0;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        if (!l.in_flight.empty()) {
            a = l.in_flight.front();
            l.in_flight.pop_front();
        }
    }
    // Notified after the lock is released, so the woken waiter does not run straight into a held
    // mutex.
    l.in_flight_cv.notify_all();
    std::lock_guard<std::mutex> lock(l.mutex);
    // Present ids strictly rise even when the frame id lags or none was in flight: after 7, frame
    // 5 gives 8 and frame 12 gives 12.
    l.present_id = l.last_present_id = std::max(l.last_present_id + 1, a);
    l.presented_frame = a;
    l.last_present_time = now_of(l);
    return l.present_id;
}

void latency_on_present_end(LowLatency& l) {
    if (!l.tracking) return;
    const uint64_t now = now_of(l);
    std::lock_guard<std::mutex> lock(l.mutex);
    // Relies on latency_on_present having set presented_frame for this same present. Zero means no
    // frame or no stamped input, and the average is left alone.
    const uint64_t input = l.presented_frame ? l.input_times[l.presented_frame % 64] : 0;
    if (input && now >= input) {
        const double v = static_cast<double>(now - input) * 1e-6;
        if (v < 2000) {
            // The first sample sets the average outright; later ones weigh 5%, so 20 ms followed
            // by a 40 ms sample gives 21 ms.
            l.input_to_present_ms = l.input_to_present_valid ? 0.05 * v + 0.95 * l.input_to_present_ms : v;
            l.input_to_present_valid = true;
        }
    }
    if (l.log_timings && now - l.last_timings_log > 1000000000ull) {
        l.last_timings_log = now;
        // The GPU-end, sim-to-present and driver-report figures are fixed zeros, as no driver back
        // end is driven.
        log_message(LOG_INFO, "lowlat",
                    "%s: state %s since %.1f s: input->present %.2f ms, sleep %.2f ms, input->gpu end %.2f ms, "
                    "sim->present %.2f ms (%llu driver reports)",
                    low_latency_name(l), l.ab_on ? "on" : "off",
                    l.last_toggle ? static_cast<double>(now - l.last_toggle) * 1e-9 : 0.0, l.input_to_present_ms,
                    l.sleep_avg_ms, 0.0, 0.0, 0ull);
    }
}

} // namespace zelk::gfx
