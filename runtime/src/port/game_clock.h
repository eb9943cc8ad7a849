#pragma once
// The game clock: the [time] settings, the step the runtime feeds the game's frame-step
// sites, and the guest's tick frequency. The per-frame step computation and the site hook
// bodies belong to the game port layer; they share the GameClock below.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zelk {

enum TimeMode : uint8_t { TIME_OFF = 0, TIME_REAL = 1, TIME_FIXED = 2 };

struct TimeSettings {
    uint8_t mode = TIME_REAL;
    double rate = 60.0;
    double off_rate = 0.0;
    double max_rate = 480.0;
    double min_rate = 30.0;
    int32_t smooth = 4;
    uint8_t pace = 1;
    uint8_t movie_real = 1;
    uint8_t fix_friction = 1;
    uint8_t fix_render_timings = 1;
    uint8_t fix_streaming = 1;
    uint8_t fix_budget = 1;
    uint8_t fix_stuck_tracker = 1;
    double movie_max = 0.5;
    int32_t log_every = 0;
    std::string csv;
    uint64_t game_base = 0x7100000000ull;
};

// The step engine's working state; the port layer's per-frame step uses it.
struct StepEngineState {
    double ring[64] = {};
    uint32_t count = 0;
    uint32_t write_index = 0;
    double last = 0.0;
    uint64_t calls = 0, clamped = 0, restarts = 0;
};

struct RunningTimeSettings {
    TimeSettings settings;
    double step = 0.0; // 1 / rate in fixed mode, else 1/60 as a float
    StepEngineState engine;
};

struct GameClockStats {
    uint64_t frames = 0;
    double last_step = 0.0;
    double elapsed_min = 0.0, elapsed_mean = 0.0, elapsed_max = 0.0;
    uint64_t paced_waits = 0, clamped_steps = 0, smoothing_restarts = 0;
    uint64_t movie_frames = 0;
    double movie_time = 0.0;
    double last_elapsed = 0.0, elapsed_sum = 0.0, sim_seconds = 0.0, render_seconds = 0.0;
    uint64_t elapsed_count = 0, movie_calls = 0, render_calls = 0;
};

struct GameClock {
    std::mutex mutex; // statistics and CSV rows
    TimeSettings settings;
    RunningTimeSettings running;
    uint8_t started = 0;
    std::vector<uint32_t> hook_ids;
    std::function<double()> host_clock; // empty: the step engine's own clock
    uint8_t deterministic = 0;
    double deterministic_step = 1.0 / 60.0;
    double simulated_time = 0.0;
    std::atomic<uint32_t> published_step{0};
    std::atomic<uint32_t> active{0};
    float current_step = 1.0f / 60.0f;
    // Step engine frame state.
    double last_frame_time = 0.0;
    double next_deadline = 0.0;
    uint8_t movie_clock_started = 0;
    double movie_last_time = 0.0;
    uint64_t movie_frames = 0;
    double stuck_accumulator = 0.0;
    uint8_t has_prev = 0;
    uint64_t frame = 0;
    double det_time = 0.0;
    uint8_t render_seeded = 0;
    double render_value = 0.0;
    uint64_t frame_counter_address = 0;
    double frame_counter_period = 0.0;
    GameClockStats stats;
    std::FILE* csv = nullptr;
};

inline constexpr const char* kFrameCsvHeader = "frame,host_s,elapsed_s,step_s,sim_s,movie_frames,render_s\n";
inline constexpr const char* kFrameCsvRow = "%llu,%.6f,%.6f,%.6f,%.6f,%llu,%.4f\n";

GameClock& game_clock();
TimeSettings read_time_settings();
void start_game_clock();
void apply_time_settings(const TimeSettings& settings);
void set_step(float seconds);
// The step currently published to the site hooks.
float published_step();
void install_frame_step_hooks(const TimeSettings& settings);
// The harness's step-rate command: rate > 0 makes the clock deterministic with a step of
// 1/rate s; 0 returns to the state it started in.
void set_step_override(double rate);
const char* time_mode_name(uint8_t mode);

} // namespace zelk
