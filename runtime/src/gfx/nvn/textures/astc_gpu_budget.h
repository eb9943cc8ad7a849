#pragma once
// How much GPU ASTC transcoding each present may carry: the present-rate budget, load windows,
// the in-play maximum and the cap; the rate learnt from timed passes; the one-way hand-back to
// the CPU when an automatically chosen GPU proves slow; and the statistics line. Render thread
// only, except the disabled flag and the two hitch counters.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

namespace zelk::nvn {

struct AstcBudgetSettings {
    double frame_ms = 8;     // [gfx] astc_gpu_ms, 0.5..1000
    double load_ms = 8;      // [gfx] astc_gpu_load_ms, 0..1000
    double load_s = 3;       // [gfx] astc_gpu_load_s, 0..60
    double slow = 1;         // [nvn] astc_gpu_slow, 1..1000
    double handoff_ms = 10;  // [gfx] astc_gpu_handoff_ms, 0..1000 (0: no fallback)
    double cap_ms = 250;     // [gfx] astc_gpu_cap_ms, 0..10000 (0: no cap)
    double play_max_ms = 0;  // [gfx] astc_gpu_play_max_ms (0: none)
    bool gpu_auto = true;    // [gfx] astc_gpu is "auto"
    bool fixed_rate = false; // tests: the rate stays kStartRate, timed passes do not feed it
};
// Reads and clamps the settings (once per call; the set-up keeps the result).
AstcBudgetSettings read_astc_budget_settings();
// [gfx] astc_gpu_play_max_ms, read once and logged.
double astc_gpu_play_max_ms();

// What the budget asks of the rest of the renderer.
struct AstcBudgetEnv {
    std::function<bool()> settled_after_load; // 180 presents since the last loading screen
    std::function<int()> residency_pressure;  // percent, -1 when residency is off
};

class AstcGpuBudget {
  public:
    static constexpr double kStartRate = 150000; // texels per ms before any pass is timed
    static constexpr size_t kSamples = 32;

    explicit AstcGpuBudget(AstcBudgetSettings settings, AstcBudgetEnv env = {});

    // Once per present serial (later calls with the same serial do nothing).
    void new_present(uint64_t serial, uint64_t now_ns);
    double present_budget_ms(bool work_queued);
    bool over_budget(uint64_t texels) const;
    double estimate_ms(uint64_t texels) const;
    bool fits_present(uint64_t texels, bool work_queued);
    // The measured rate divided by [nvn] astc_gpu_slow.
    double rate() const;
    // A run took these texels: spent time and the present's texels grow.
    void account(uint64_t texels);

    // The completion of a timed pass: the two timestamps (ticks), whether both were available,
    // the tick period in ns, and the pass's texels.
    void complete_pass(uint32_t texture_id, uint64_t texels, uint64_t start, uint64_t end, bool available,
                       double period_ns, uint64_t now_ns, bool async = false);
    // A queued work finished: its stand-in time from the first present after it was queued.
    void note_stand_in(uint64_t queued_serial, uint64_t now_ns);
    void log_stats(bool force, uint64_t now_ns, size_t waiting);
    // Tests: these settings from now on, with nothing learnt (rate, samples, load window,
    // presents, statistics) kept, so that how works split into passes does not follow the
    // machine's load.
    void restart_for_tests(const AstcBudgetSettings& settings);

    static double median_sample(const double* samples, size_t count);
    // ms per million texels of the fastest quarter; 0 unless all 32 samples exist.
    static double slow_quartile_rate(const double* samples, size_t count);

    bool disabled() const { return disabled_.load(); }
    int gpu_speed() const { return gpu_speed_; }
    double average_interval_ms() const { return average_ms_; }
    bool load_window_open(uint64_t now_ns) const { return load_end_ns_ && now_ns < load_end_ns_; }
    double spent_ms() const { return spent_ms_; }
    uint64_t present_serial() const { return serial_; }
    const AstcBudgetSettings& settings() const { return settings_; }

    struct Stats {
        uint64_t textures = 0, texels = 0, render_ns = 0;
        uint64_t timed_passes = 0, timed_texels = 0;
        double timed_ms = 0, longest_pass_ms = 0;
        uint64_t queued = 0, standins = 0, stale = 0, failed = 0;
        double standin_total_ms = 0, standin_longest_ms = 0;
        uint64_t most_presents_waited = 0;
        uint64_t peak_texels = 0;
        double peak_ms = 0;
        uint64_t load_windows = 0, capped_in_play = 0, rate_passes = 0;
        double best_rate = 0;
        uint64_t async_passes = 0, async_landed = 0;
    };
    Stats stats;

  private:
    AstcBudgetSettings settings_;
    AstcBudgetEnv env_;
    uint64_t serial_ = 0, last_ns_ = 0, load_end_ns_ = 0;
    bool have_present_ = false;
    double average_ms_ = 33.333;
    std::deque<std::pair<uint64_t, uint64_t>> presents_; // (serial, ns), at most 4096
    double spent_ms_ = 0;
    uint64_t present_texels_ = 0;
    double estimate_ = kStartRate;
    double samples_[kSamples] = {};
    size_t sample_count_ = 0, sample_next_ = 0;
    uint64_t slow_since_ns_ = 0, slow_count_ = 0;
    int gpu_speed_ = 0;
    std::atomic<bool> disabled_{false};
    uint64_t last_stats_textures_ = 0, last_stats_ns_ = 0;
};

// The hitch-line counters "astc_gpu_transcodes" and "astc_gpu_deferred".
std::atomic<uint64_t>& astc_gpu_transcodes_counter();
std::atomic<uint64_t>& astc_gpu_deferred_counter();

} // namespace zelk::nvn
