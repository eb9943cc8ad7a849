#pragma once
// The frame limiter: holds the presented frame rate to a target by sleeping until shortly before
// each frame's deadline and spinning the rest of the way, learning how late the timer wakes.
// Its clock and sleep sit behind LimiterClock so the schedule rules run without real time.
#include <atomic>
#include <cstdint>
#include <memory>

namespace zelk::gfx {

// Time and sleeping as the limiter sees them; one per process for real waits.
class LimiterClock {
  public:
    virtual ~LimiterClock() = default;
    virtual uint64_t now() = 0; // ns, the now_ns clock
    // Sleeps until the deadline (now() clock); false when this thread cannot sleep precisely,
    // so the wait spins instead.
    virtual bool sleep_until(uint64_t deadline) = 0;
    // Whether precise sleeps exist at all; without them a wait sleeps in 1 ms steps.
    virtual bool precise() = 0;
    virtual void sleep_1ms() = 0;
    virtual void pause() = 0; // one processor pause hint
};
// clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME) on the now_ns clock.
LimiterClock& system_limiter_clock();

struct LimiterStats {
    uint64_t frames = 0;
    double mean = 0, min = 0, max = 0, p99 = 0, stddev = 0, fps = 0; // ms, fps
    uint64_t waited = 0, overran = 0;
    double overran_share = 0, late_p99 = 0, late_max = 0, late_share = 0;
};

inline constexpr size_t kLimiterRing = 8192;

class FrameLimiter {
  public:
    explicit FrameLimiter(LimiterClock* clock = nullptr); // null: the system clock
    ~FrameLimiter();
    FrameLimiter(const FrameLimiter&) = delete;
    FrameLimiter& operator=(const FrameLimiter&) = delete;

    // Waits until the current frame's deadline; the end time (ns).
    uint64_t wait();
    void set_fps_target(double hz); // negative values store 0 (no limit)
    double fps_target() const;
    // The game's own pacing, written by the present path; 0 none.
    void set_pacing_cap(double hz);
    double pacing_cap() const;
    using Hook = void (*)(void* context);
    void set_hook(Hook hook, void* context);
    // The present path calls it right before it waits.
    void run_hook();
    // The next wait starts a new schedule and records no interval for the gap.
    void resync();
    LimiterStats stats() const;
    void reset_stats();
    uint64_t last_wait_ns() const;
    uint64_t last_lateness_ns() const;
    double oversleep_estimate() const;
    // Counted resyncs (window moves and mode changes among them).
    uint64_t resyncs() const;

  private:
    struct State;
    std::unique_ptr<State> s_;
    LimiterClock* clock_;
};

// Statistics of recorded intervals and lateness values (ns), as FrameLimiter::stats computes them.
LimiterStats limiter_stats_of(const uint64_t* intervals, size_t n_intervals, const uint64_t* lateness,
                              size_t n_late, uint64_t overran);

} // namespace zelk::gfx
