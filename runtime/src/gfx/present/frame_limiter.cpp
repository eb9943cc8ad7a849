// The frame limiter's schedule, its sleep-then-spin wait and its statistics.
#include "gfx/present/frame_limiter.h"

#include "core/log.h"
#include "core/metrics.h"
#include "gfx/present/present_hooks.h"
#include "platform/clock.h"
#include "platform/threads.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zelk::gfx {

namespace {

// Paces frames against an absolute schedule in nanoseconds: wait() derives each deadline from the
// previous one, sleeps to just short of it, spins the rest and records what happened. The schedule
// and the two sample rings sit behind one mutex, which is not held while sleeping; target, cap,
// hook and oversleep are atomics, so other threads can set a new rate during a wait and the next
// wait picks it up. stats() copies the samples under the mutex and leaves the arithmetic to
// limiter_stats_of, which keeps no state.
constexpr uint64_t kMarginMin = 300000, kMarginMax = 3000000; // ns
constexpr uint64_t kLateWarn = 40000000;                      // ns

class SystemClock final : public LimiterClock {
  public:
    uint64_t now() override { return now_ns(); }
    bool sleep_until(uint64_t deadline) override {
        // now_ns and the performance counter are one clock in nanoseconds on this host; the
        // conversion keeps a differing counter honest.
        const uint64_t n = now_ns();
        if (deadline <= n) return true;
        const uint64_t pc = platform::perf_counter(), f = platform::perf_frequency();
        // The counter runs at f ticks per second, so 1 ms on a 10 MHz counter is 1000000 *
        // 10000000 / 1e9 = 10000 ticks. The 1 GHz case skips the trip through double and stays
        // exact.
        const uint64_t ticks = f == 1000000000ull
                                   ? deadline - n
                                   : static_cast<uint64_t>(static_cast<double>(deadline - n) * f / 1e9);
        platform::sleep_until_perf_counter(pc + ticks);
        return true;
    }
    bool precise() override { return true; }
    void sleep_1ms() override { platform::sleep_ns(1000000); }
    void pause() override {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
        _mm_pause();
#endif
    }
};

// Keeps the newest kLimiterRing samples by overwriting the oldest. Once it has wrapped, copy()
// returns them in storage order, not time order, which is enough for statistics that ignore order.
struct Ring {
    std::vector<uint64_t> values = std::vector<uint64_t>(kLimiterRing);
    uint64_t count = 0, next = 0;
    void push(uint64_t v) {
        values[next] = v;
        next = (next + 1) % kLimiterRing;
        if (count < kLimiterRing) ++count;
    }
    void clear() { count = next = 0; }
    std::vector<uint64_t> copy() const { return {values.begin(), values.begin() + static_cast<long>(count)}; }
};

double ms(uint64_t ns) {
    return static_cast<double>(ns) / 1e6;
}
// Callers must pass n above 0, since n - 1 would wrap. 200 samples give index 198; up to 100
// samples the index is that of the largest one.
size_t p99_index(size_t n) {
    return std::min(n - 1, static_cast<size_t>(std::floor(0.99 * static_cast<double>(n))));
}

} // namespace

LimiterClock& system_limiter_clock() {
    static SystemClock clock;
    return clock;
}

struct FrameLimiter::State {
    std::atomic<double> target{0}, cap{0};
    std::atomic<Hook> hook{nullptr};
    std::atomic<void*> hook_context{nullptr};
    bool precise = false;
    mutable std::mutex mutex;
    bool schedule_valid = false;
    double scheduled = 0;
    bool last_end_valid = false;
    uint64_t last_end = 0;
    Ring intervals, lateness;
    uint64_t overruns = 0, last_wait = 0, last_lateness = 0, resyncs = 0;
    std::atomic<double> oversleep{0}; // the one waiting thread's
};

// The clock is borrowed and has to outlive the limiter. precise() is asked once here, so a later
// change of its answer does not reach wait().
FrameLimiter::FrameLimiter(LimiterClock* clock)
    : s_(std::make_unique<State>()), clock_(clock ? clock : &system_limiter_clock()) {
    s_->precise = clock_->precise();
}
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
FrameLimiter::~FrameLimiter() = default;

void FrameLimiter::set_fps_target(double hz) {
    s_->target.store(std::max(hz, 0.0));
}
double FrameLimiter::fps_target() const {
    return s_->target.load();
}
void FrameLimiter::set_pacing_cap(double hz) {
    s_->cap.store(std::max(hz, 0.0));
}
double FrameLimiter::pacing_cap() const {
    return s_->cap.load();
}
void FrameLimiter::set_hook(Hook hook, void* context) {
    // The context goes in before the hook, so when a first hook is installed, a run_hook() that
    // sees it also finds its context.
    s_->hook_context.store(context);
    s_->hook.store(hook);
}
void FrameLimiter::run_hook() {
    if (Hook h = s_->hook.load()) h(s_->hook_context.load());
}
void FrameLimiter::resync() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    // With no valid schedule the next wait() takes its own entry time as the target and returns
    // without sleeping.
    s_->schedule_valid = false;
    s_->last_end_valid = false;
    ++s_->resyncs;
}
uint64_t FrameLimiter::resyncs() const {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->resyncs;
}
uint64_t FrameLimiter::last_wait_ns() const {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->last_wait;
}
uint64_t FrameLimiter::last_lateness_ns() const {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->last_lateness;
}
double FrameLimiter::oversleep_estimate() const {
    return s_->oversleep.load();
}

uint64_t FrameLimiter::wait() {
    State& s = *s_;
    const uint64_t entry = clock_->now();
    const double t = s.target.load(), c = s.cap.load();
    // The lower of the positive rates wins and a rate of 0 drops out: target 60 with cap 30 gives
    // 30, target 0 with cap 30 gives 30, and two zeros mean unlimited.
    const double rate = t > 0 && c > 0 ? std::min(t, c) : t > 0 ? t : c > 0 ? c : 0;
    const auto pacing_off = present_hooks().pacing_off;
    if (rate <= 0 || (pacing_off && pacing_off())) {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Dropping the schedule makes a limit that is turned on again start from that frame's
        // entry, not from an old slot. Intervals are still recorded, so the measured fps goes on
        // while unlimited.
        s.schedule_valid = false;
        s.last_wait = s.last_lateness = 0;
        if (s.last_end_valid) s.intervals.push(entry - s.last_end);
        s.last_end = entry;
        s.last_end_valid = true;
        return entry;
    }
    const double period = 1e9 / rate;
    double target = static_cast<double>(entry);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // At 100 fps (period 10 ms) with the next slot at 100 ms: entry at 95 waits until 100;
        // entry at 101 keeps slot 100 and does not wait, so the following slot is still 110; entry
        // at 105 moves the slot to 104 and the following one to 114, which avoids a burst of short
        // frames; entry at 150 is past 140 and starts over at 150.
        if (s.schedule_valid) {
            const double next = s.scheduled + period, e = static_cast<double>(entry);
            if (e > next + 4 * period)
                target = e; // far behind: a new schedule
            else if (e > next + 0.1 * period)
                target = e - 0.1 * period; // a little behind: keep the cadence
            else
                target = next;
        }
        s.scheduled = target;
        s.schedule_valid = true;
    }
    const uint64_t deadline = static_cast<uint64_t>(std::ceil(target));
    for (;;) {
        const uint64_t now = clock_->now();
        if (now >= deadline) break;
        const uint64_t remaining = deadline - now;
        // The spin covers twice the learned oversleep, held between 0.3 and 3 ms: an estimate of
        // 0.4 ms gives a margin of 0.8 ms. Too small a margin would let a late wake-up miss the
        // deadline, too large a one burns processor time.
        const uint64_t margin = static_cast<uint64_t>(std::clamp(
            2.0 * s.oversleep.load(), static_cast<double>(kMarginMin), static_cast<double>(kMarginMax)));
        if (remaining <= margin) {
            while (clock_->now() < deadline)
                clock_->pause();
            break;
        }
        if (!s.precise) {
            clock_->sleep_1ms();
            continue;
        }
        const uint64_t sleep = remaining - margin;
        const uint64_t t1 = clock_->now();
        if (!clock_->sleep_until(t1 + sleep)) {
            while (clock_->now() < deadline)
                clock_->pause();
            break;
        }
        const uint64_t t2 = clock_->now();
        // Only waking late counts; an early wake-up gives 0 and the loop sleeps again or spins.
        // Each sample weighs one eighth: an estimate of 0.4 ms and a sample of 0.8 ms give 0.45
        // ms.
        const double sample = t2 > t1 + sleep ? static_cast<double>(t2 - (t1 + sleep)) : 0.0;
        s.oversleep.store(0.875 * s.oversleep.load() + 0.125 * sample);
    }
    const uint64_t end = clock_->now();
    if (end > deadline + kLateWarn || static_cast<double>(entry) + 4 * period < static_cast<double>(deadline))
        log_message(LOG_WARN, "limiter",
                    "frame wait: planned %.1f ms, woke %.1f ms after the target (frame period %.2f ms)",
                    deadline > entry ? ms(deadline - entry) : 0.0, end > deadline ? ms(end - deadline) : 0.0,
                    period / 1e6);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.last_wait = end - entry;
    s.last_lateness = end > deadline ? end - deadline : 0;
    if (s.last_end_valid) {
        // A frame that arrived after its deadline never waited, so it counts as an overrun and
        // stays out of the lateness samples, which describe the timer and not the game.
        if (entry >= deadline)
            ++s.overruns;
        else
            s.lateness.push(s.last_lateness);
        s.intervals.push(end - s.last_end);
    }
    s.last_end = end;
    s.last_end_valid = true;
    return end;
}

LimiterStats limiter_stats_of(const uint64_t* intervals, size_t ni, const uint64_t* late, size_t nl,
                              uint64_t overran) {
    LimiterStats st;
    st.frames = ni;
    if (ni) {
        std::vector<uint64_t> v(intervals, intervals + ni);
        double sum = 0, sq = 0;
        uint64_t lo = v[0], hi = v[0];
        for (uint64_t x : v)
            sum += ms(x);
        st.mean = sum / static_cast<double>(ni);
        for (uint64_t x : v) {
            lo = std::min(lo, x);
            hi = std::max(hi, x);
            sq += (ms(x) - st.mean) * (ms(x) - st.mean);
        }
        st.min = ms(lo);
        st.max = ms(hi);
        st.stddev = std::sqrt(sq / static_cast<double>(ni));
        st.fps = st.mean > 0 ? 1000.0 / st.mean : 0;
        // nth_element puts just this rank in place, which is cheaper than a full sort; it reorders
        // the local copy only.
        const size_t k = p99_index(ni);
        std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
        st.p99 = ms(v[k]);
    }
    st.waited = nl;
    st.overran = overran;
    // Frames that missed their slot as a share of all scheduled ones: 1 overrun and 3 waits give
    // 0.25.
    st.overran_share = overran + nl ? static_cast<double>(overran) / static_cast<double>(overran + nl) : 0;
    if (nl) {
        std::vector<uint64_t> v(late, late + nl);
        std::sort(v.begin(), v.end());
        st.late_max = ms(v.back());
        st.late_p99 = ms(v[p99_index(nl)]);
        st.late_share =
            static_cast<double>(std::count_if(v.begin(), v.end(), [](uint64_t x) { return x > 500000; })) /
            static_cast<double>(nl);
    }
    return st;
}

LimiterStats FrameLimiter::stats() const {
    std::vector<uint64_t> iv, lv;
    uint64_t overran = 0;
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        iv = s_->intervals.copy();
        lv = s_->lateness.copy();
        overran = s_->overruns;
    }
    return limiter_stats_of(iv.data(), iv.size(), lv.data(), lv.size(), overran);
}

void FrameLimiter::reset_stats() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->intervals.clear();
    s_->lateness.clear();
    s_->overruns = 0;
    // The gap across the reset is not recorded as an interval. The schedule itself stays, so
    // clearing the statistics does not disturb pacing.
    s_->last_end_valid = false;
}

} // namespace zelk::gfx
