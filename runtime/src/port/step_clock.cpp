/*
 * Works out once per frame how long the game's next step is and, when pacing is on, holds the
 * frame back until its deadline. advance_game_clock measures the elapsed time, lets smoothed_step
 * turn it into a step and publishes that with set_step. The site hooks then read the published
 * step and rewrite guest registers or memory, so that code counting in sixtieths of a second
 * follows the real rate. Those hooks do nothing while the clock's active flag is clear. The
 * statistics in the shared GameClock are changed under its mutex, while the pacing and accumulator
 * fields are used without it.
 */
#include "port/step_clock.h"

#include "core/log.h"
#include "core/title_profile.h"
#include "guest/hook_registry.h"
#include "media/movie_options.h"
#include "platform/clock.h"
#include "platform/thread_sched.h"
#include "platform/threads.h"
#include "port/game_clock.h"
#include "port/hook_frame_steps.h"
#include "port/menu_patch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

namespace zelk {
namespace {

constexpr float kSixtiethF = 1.0f / 60.0f;
// In seconds. kMargin is smaller than kSpin, so a computed sleep is longer than 0.4 ms and cannot
// be negative: with 5 ms left it sleeps 4.2 ms and spins the rest. kLongestSleep makes a long wait
// read the clock again every 100 ms.
constexpr double kSpin = 0.0012, kMargin = 0.0008, kLongestSleep = 0.1;

double host_seconds() {
    static const double frequency = double(platform::perf_frequency());
    return double(platform::perf_counter()) / frequency;
}

bool is_active(const GameClock& c) {
    // Pairs with the release stores of the flag: a hook that sees it set also sees the step
    // published before it.
    return c.active.load(std::memory_order_acquire) != 0;
}

uint64_t movie_frames() {
    return media::movie_counters().get(media::kVideoFramesCopied);
}

void set_s0(GuestContext* ctx, float v) {
    ctx->v[0].lo = std::bit_cast<uint32_t>(v);
    ctx->v[0].hi = 0;
}

} // namespace

double clock_now() {
    const GameClock& c = game_clock();
    return c.host_clock ? c.host_clock() : host_seconds();
}

void wait_until(double deadline) {
    for (;;) {
        const double now = clock_now();
        const double r = deadline - now;
        if (r <= 0) return;
        if (r <= kSpin) {
            platform::cpu_relax();
            continue;
        }
        // An absolute deadline on the monotonic clock: a wake-up that comes late is not added
        // to the next one.
        const double sleep = std::min(r - kMargin, kLongestSleep);
        const uint64_t ticks = uint64_t(sleep * double(platform::perf_frequency()));
        platform::sleep_until_perf_counter(platform::perf_counter() + ticks);
    }
}

// The off and fixed modes ignore e, so they are handled before the test for an unmeasured frame.
// Otherwise e is held between 1/max_rate and 1/min_rate and averaged: rates of 120 and 20 keep the
// step within 8.33 and 50 ms.
double smoothed_step(GameClock& c, double e) {
    StepEngineState& s = c.running.engine;
    const TimeSettings& t = c.settings;
    ++s.calls;
    double result;
    if (t.mode == TIME_OFF) {
        result = kSixtiethF;
    } else if (t.mode == TIME_FIXED) {
        result = 1.0 / t.rate;
    } else if (e < 0) {
        // The ring is left alone here, so a frame without a measurement does not enter the
        // average.
        return s.last;
    } else {
        const double v = std::clamp(e, 1.0 / t.max_rate, 1.0 / t.min_rate);
        if (v != e) ++s.clamped;
        result = v;
        const uint32_t window = uint32_t(std::clamp(t.smooth, 1, 64));
        if (window > 1) {
            if (s.count > 0) {
                double mean = 0;
                for (uint32_t i = 0; i < s.count; ++i)
                    mean += s.ring[i];
                mean /= s.count;
                // A jump of more than half the mean restarts the average, so a real change of rate
                // takes effect at once. With a mean of 16.7 ms, a 33.3 ms frame is 16.6 ms off,
                // over the 8.35 ms limit, and the new average starts from that frame alone.
                if (std::fabs(v - mean) > 0.5 * mean) {
                    s.count = s.write_index = 0;
                    ++s.restarts;
                }
            }
            s.ring[s.write_index] = v;
            s.write_index = (s.write_index + 1) % window;
            s.count = std::min(s.count + 1, window);
            double sum = 0;
            for (uint32_t i = 0; i < s.count; ++i)
                sum += s.ring[i];
            result = sum / s.count;
        }
    }
    s.last = result;
    return result;
}

// Off mode with an off_rate still paces frames but publishes no step and keeps the hooks inactive.
// Off mode without a rate returns before the frame is even counted.
void advance_game_clock() {
    GameClock& c = game_clock();
    const TimeSettings& t = c.settings;
    if (t.mode == TIME_OFF && t.off_rate <= 0) {
        c.active.store(0, std::memory_order_release);
        return;
    }
    ++c.frame;
    double now, e;
    if (c.deterministic) {
        // A product of frame number and step does not gather rounding errors as a running sum
        // would, and it does not depend on the host's speed.
        c.det_time = double(c.frame) * c.deterministic_step;
        now = c.det_time;
        e = c.deterministic_step;
        if (t.mode != TIME_OFF) set_step(float(c.deterministic_step));
    } else {
        now = clock_now();
        const bool fixed_pacing = t.mode == TIME_OFF || t.mode == TIME_FIXED;
        const double period = t.mode == TIME_OFF     ? 1.0 / t.off_rate
                              : t.mode == TIME_FIXED ? 1.0 / t.rate
                                                     : 1.0 / t.max_rate;
        if (t.pace && c.has_prev && period > 0) {
            // Fixed rates wait for a scheduled deadline, so small wake-up errors do not add up.
            // The variable mode just keeps frames at least 1/max_rate apart, counted from the
            // previous frame.
            const double deadline = fixed_pacing ? c.next_deadline : c.last_frame_time + period;
            if (deadline > now) {
                if (c.host_clock) {
                    // A replacement clock is not waited on: the frame is taken to happen exactly
                    // at its deadline.
                    now = deadline;
                } else {
                    wait_until(deadline);
                    now = clock_now();
                }
                // Locked after the wait, so other users of the statistics are not blocked while
                // the frame sleeps. It is released with this block, before the same non-recursive
                // mutex is locked again below.
                std::lock_guard<std::mutex> lock(c.mutex);
                ++c.stats.paced_waits;
            }
        }
        // -1 marks a first frame with no earlier time; the elapsed statistics skip it.
        e = c.has_prev ? now - c.last_frame_time : -1.0;
        if (t.mode != TIME_OFF) set_step(float(smoothed_step(c, e)));
        if (fixed_pacing) {
            const double p = t.mode == TIME_OFF ? 1.0 / t.off_rate : 1.0 / t.rate;
            const double base = c.has_prev ? c.next_deadline : now;
            // At 60 Hz with a deadline of 1.000 s, a frame at 1.002 s keeps the schedule and the
            // next deadline is 1.0167 s. A frame at 1.050 s is already past that, so the schedule
            // restarts from it at 1.0667 s.
            c.next_deadline =
                base + p < now ? now + p : base + p; // a late frame does not make later ones hurry
        }
        c.last_frame_time = now;
        c.has_prev = 1;
    }
    const bool active = t.mode != TIME_OFF;
    c.active.store(active ? 1 : 0, std::memory_order_release);
    const double step = c.current_step;
    std::lock_guard<std::mutex> lock(c.mutex);
    GameClockStats& st = c.stats;
    st.frames = c.frame;
    st.last_step = step;
    if (active) st.sim_seconds += step;
    if (e >= 0) {
        st.last_elapsed = e;
        st.elapsed_min = st.elapsed_count == 0 ? e : std::min(st.elapsed_min, e);
        st.elapsed_max = std::max(st.elapsed_max, e);
        st.elapsed_sum += e;
        ++st.elapsed_count;
        st.elapsed_mean = st.elapsed_sum / double(st.elapsed_count);
    }
    st.clamped_steps = c.running.engine.clamped;
    st.smoothing_restarts = c.running.engine.restarts;
    const uint64_t movies = movie_frames();
    if (c.csv)
        std::fprintf(c.csv, kFrameCsvRow, static_cast<unsigned long long>(c.frame), now, e, step,
                     st.sim_seconds, static_cast<unsigned long long>(movies), st.render_seconds);
    if (t.log_every > 0 && c.frame % uint64_t(t.log_every) == 0)
        log_message(LOG_INFO, "timestep",
                    "frame %llu: step %.3f ms (%.1f Hz), elapsed min/mean/max %.3f/%.3f/%.3f ms, waits %llu, "
                    "sim %.3f s, movie frames %llu",
                    static_cast<unsigned long long>(c.frame), step * 1000, 1.0 / std::max(step, 1e-9),
                    st.elapsed_min * 1000, st.elapsed_mean * 1000, st.elapsed_max * 1000,
                    static_cast<unsigned long long>(st.paced_waits), st.sim_seconds,
                    static_cast<unsigned long long>(movies));
}

int32_t step_frame_hook(GuestContext*, uint64_t, void*) {
    advance_game_clock();
    return 0;
}

// user is the StepUseSite to serve; without one nothing is written. b is the step in sixtieths of
// a second: at 120 Hz s is 0.00833 and b is 0.5, so a per-frame factor is halved.
int32_t apply_step_site(GuestContext* ctx, uint64_t, void* user) {
    const GameClock& c = game_clock();
    if (!is_active(c) || !user) return 0;
    const StepUseSite& site = *static_cast<const StepUseSite*>(user);
    const float s = published_step();
    const float b = s / kSixtiethF;
    const TimeSettings& t = c.settings;
    const auto write_x = [&](float v) { ctx->x[site.index & 31] = std::bit_cast<uint32_t>(v); };
    switch (site.kind) {
    case 1:
        write_x(s);
        break;
    case 2:
        write_x(-s);
        break;
    case 3:
        if (t.fix_budget) write_x(b * site.factor);
        break;
    case 4:
        if (t.fix_friction) ctx->v[site.index & 31] = {std::bit_cast<uint32_t>(b * site.factor), 0};
        break;
    case 5:
        if (t.fix_streaming) write_x(s);
        break;
    case 6:
        if (t.fix_streaming) write_x(2 * s);
        break;
    default:
        break;
    }
    return 0;
}

int32_t render_time_hook(GuestContext* ctx, uint64_t, void*) {
    GameClock& c = game_clock();
    if (!is_active(c) || !c.settings.fix_render_timings || !c.frame_counter_address) return 0;
    const uint64_t counter = c.frame_counter_address;
    uint32_t count = 0;
    if (!port::read_u32(counter, &count)) return 0;
    // The first call takes over the game's own count, so the counter does not jump. From then on
    // render_value leads and guest memory is overwritten from it.
    if (!c.render_seeded) {
        c.render_seeded = 1;
        c.render_value = count;
    }
    // At 120 Hz this adds 0.5 per call, so the whole count in guest memory rises on every second
    // call while the seconds, taken from the unrounded value, move on each one.
    c.render_value += published_step() / kSixtiethF;
    const double wrap = c.frame_counter_period;
    if (wrap > 0)
        while (c.render_value >= wrap)
            c.render_value -= wrap;
    const uint32_t whole = uint32_t(c.render_value);
    const float seconds = float(c.render_value / 60.0);
    port::write_guest(counter, &whole, 4);
    port::write_guest(counter + 4, &seconds, 4);
    set_s0(ctx, seconds);
    std::lock_guard<std::mutex> lock(c.mutex);
    ++c.stats.render_calls;
    c.stats.render_seconds = seconds;
    return 1;
}

// The first call has no earlier time and keeps the step the game passed in s0. Later calls replace
// it with the time since the last call, cut to movie_max so that a long stall does not throw the
// movie far ahead.
int32_t movie_time_hook(GuestContext* ctx, uint64_t, void*) {
    GameClock& c = game_clock();
    if (!is_active(c) || !c.settings.movie_real) return 0;
    const double now = c.deterministic ? c.det_time : clock_now();
    float step = std::bit_cast<float>(uint32_t(ctx->v[0].lo));
    if (c.movie_clock_started) {
        step = float(std::clamp(now - c.movie_last_time, 0.0, c.settings.movie_max));
        set_s0(ctx, step);
    }
    c.movie_clock_started = 1;
    c.movie_last_time = now;
    std::lock_guard<std::mutex> lock(c.mutex);
    ++c.stats.movie_calls;
    c.stats.movie_time += step;
    return 0;
}

// Answers 0 about once per sixtieth of a second of game time and 1 in between. At 120 Hz the sum
// is 0.00833 on one call, which gives 1, and 0.01667 on the next, which gives 0.
int32_t stuck_tracker_hook(GuestContext*, uint64_t, void*) {
    GameClock& c = game_clock();
    if (!is_active(c) || !c.settings.fix_stuck_tracker) return 0;
    const double step = published_step();
    if (step >= 0.01665) {
        c.stuck_accumulator = 0;
        return 0;
    }
    c.stuck_accumulator += step;
    // The limit lies slightly under 1/60, so rounding does not cost an extra call; the rest
    // carried over can therefore be slightly negative.
    if (c.stuck_accumulator < 0.0166567) return 1;
    const double rest = c.stuck_accumulator - 1.0 / 60.0;
    c.stuck_accumulator = rest > 1.0 / 60.0 ? 0.0 : rest;
    return 0;
}

void end_step_clock() {
    GameClock& c = game_clock();
    if (!c.started) return;
    if (c.settings.mode != TIME_OFF && !c.hook_ids.empty()) {
        GameClockStats st;
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            st = c.stats;
        }
        log_message(LOG_INFO, "timestep",
                    "end of run: %llu frames, step last %.3f ms, elapsed min/mean/max %.3f/%.3f/%.3f ms, "
                    "%llu paced waits, %llu clamped, %llu smoothing restarts, movie %.3f s in %llu calls",
                    static_cast<unsigned long long>(st.frames), st.last_step * 1000, st.elapsed_min * 1000,
                    st.elapsed_mean * 1000, st.elapsed_max * 1000,
                    static_cast<unsigned long long>(st.paced_waits),
                    static_cast<unsigned long long>(st.clamped_steps),
                    static_cast<unsigned long long>(st.smoothing_restarts), st.movie_time,
                    static_cast<unsigned long long>(st.movie_calls));
    }
    // Done before the mutex is taken, because hook bodies lock it themselves.
    for (uint32_t id : c.hook_ids)
        remove_hook(id);
    c.hook_ids.clear();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Closed and cleared under the lock that advance_game_clock holds while writing a row, so no
    // row goes to a closed file.
    if (c.csv) {
        std::fclose(c.csv);
        c.csv = nullptr;
    }
    c.active.store(0, std::memory_order_release);
    c.started = 0;
}

void install_step_clock_bodies() {
    port::FrameStepHookBodies b;
    b.frame_step = step_frame_hook;
    b.step_use = apply_step_site;
    b.render_timings = render_time_hook;
    b.movie_real_time = movie_time_hook;
    b.stuck_tracker = stuck_tracker_hook;
    port::set_frame_step_hook_bodies(b);
}

} // namespace zelk
