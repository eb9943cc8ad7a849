#pragma once
// The low-latency controller: holds the game to at most `frames_ahead` frames in flight, keeps
// the frame ids from the game's frame boundary to their present, the input-to-present average
// and the A/B toggling of its own effect. It chooses the driver back end from the device's
// extensions; this build drives none of them (the "none" back end), so the frames-ahead limit at
// the frame boundary is what it does.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace zelk::gfx {

struct Device;

// [latency] mode, frames_ahead and log_timings as the output settings hold them.
struct LatencySettings {
    uint8_t mode = 0;       // 0 off, 1 auto, 2 on, 3 boost
    int32_t frames_ahead = -1; // at most 3; negative no limit
    bool log_timings = false;
};
LatencySettings latency_output_settings();

// What the controller is made from (the device's extension flags and the play layer's choice).
struct LatencyInputs {
    LatencySettings settings;
    bool low_latency2 = false, present_id = false, anti_lag = false;
    bool pace_on_main = true;
    double ab_period_s = 0;
    uint64_t (*now)() = nullptr; // null: now_ns
};

inline constexpr size_t kMaxInFlight = 16;

struct LowLatency {
    uint8_t back_end = 0; // 0 none, 1 Reflex, 2 Anti-Lag 2
    bool active = false;
    uint8_t mode = 0;
    int32_t frames_ahead = -1;
    bool log_timings = false;
    bool limiter_at_boundary = false;
    bool tracking = false;
    uint64_t (*now)() = nullptr;

    std::mutex mutex;
    std::condition_variable in_flight_cv;
    double fps_target = 0;
    std::deque<uint64_t> in_flight;
    uint64_t frame_counter = 0;    // under the mutex
    uint64_t last_present_time = 0; // ns, 0 before the first present
    uint64_t present_id = 0, presented_frame = 0, last_present_id = 0;
    uint64_t input_times[64] = {};
    uint64_t boundaries = 0;
    double sleep_avg_ms = 0, input_to_present_ms = 0;
    bool input_to_present_valid = false;
    bool ab_on = true;
    double ab_period_s = 0;
    uint64_t next_toggle = 0, last_toggle = 0;
    uint64_t last_timings_log = 0;
};

LowLatency* make_low_latency(const LatencyInputs& inputs);
// The renderer's controller: made from the device and the settings, and published; the stop
// destroys the published one.
void start_low_latency(const Device& device);
void stop_low_latency();
void destroy_low_latency(LowLatency* l);
void publish_low_latency(LowLatency* l);
LowLatency* current_low_latency();
const char* low_latency_name(const LowLatency& l);

void latency_set_fps_target(LowLatency& l, double hz);
// Whether the driver paces the frame rate itself (never with the none back end).
bool latency_reflex_limits(const LowLatency& l);
void latency_wait_frames_ahead(LowLatency& l);
void latency_frame_boundary(LowLatency& l);
void latency_on_input(LowLatency& l);
// Before the submission: takes the oldest in-flight id and wakes the frames-ahead waiter; the
// present id (0 when not tracking). After the present: the input-to-present average and the
// once-a-second timings line of [latency] log_timings.
uint64_t latency_on_present(LowLatency& l);
void latency_on_present_end(LowLatency& l);

} // namespace zelk::gfx
