// The game clock's settings and start-up step.
#include "port/game_clock.h"

#include "core/config.h"
#include "core/log.h"
#include "core/run_mode.h"
#include "core/title_profile.h"
#include "diag/run_summary.h"
#include "platform/process.h"
#include "port/hook_frame_steps.h"
#include "port/step_clock.h"
#include "tt/tt_harness.h"

#include <algorithm>
#include <bit>
#include <mutex>

namespace zelk {
namespace {

// The upper bound is applied last, so it wins should lo ever exceed hi.
double clamp_d(double v, double lo, double hi) {
    return std::min(std::max(v, lo), hi);
}

struct ModeName {
    const char* text;
    uint8_t mode;
};
// "real" is not listed because it is the fallback: read_time_settings starts from TIME_REAL, and a
// text that matches no entry stays there.
constexpr ModeName kModeNames[] = {
    {"off", TIME_OFF}, {"0", TIME_OFF}, {"retail", TIME_OFF}, {"fixed", TIME_FIXED}, {"lock", TIME_FIXED},
};

// The usual step before the first frame: 1/60 s as the game's own float.
constexpr float kSixtiethF = 1.0f / 60.0f;

} // namespace

GameClock& game_clock() {
    static GameClock* clock = new GameClock(); // never destroyed: site hooks may run at exit
    return *clock;
}

const char* time_mode_name(uint8_t mode) {
    switch (mode) {
    case TIME_FIXED:
        return "fixed";
    case TIME_REAL:
        return "real";
    case TIME_OFF:
        return "off";
    default:
        return "?";
    }
}

// Brings each number into its range while reading, so that later code can divide by the rates
// without checking them.
TimeSettings read_time_settings() {
    TimeSettings s;
    std::string mode = to_lower_ascii(get_string("time", "mode", "real"));
    s.mode = TIME_REAL;
    for (const ModeName& m : kModeNames)
        if (mode == m.text) s.mode = m.mode;
    s.rate = clamp_d(get_double("time", "rate", 60.0), 10.0, 1000.0);
    s.off_rate = clamp_d(get_double("time", "off_rate", 0.0), 0.0, 2000.0);
    s.max_rate = clamp_d(get_double("time", "max_rate", 480.0), 30.0, 2000.0);
    // max_rate must be read before this line because it is the upper bound here: with max_rate 40,
    // a min_rate of 60 becomes 40.
    s.min_rate = clamp_d(get_double("time", "min_rate", 30.0), 5.0, s.max_rate);
    int64_t smooth = get_int("time", "smooth", 4);
    // Anything below 2 means no smoothing and is stored as 1; the top of 64 is the size of the
    // step engine's ring.
    s.smooth = smooth < 2 ? 1 : smooth > 64 ? 64 : static_cast<int32_t>(smooth);
    s.pace = get_bool("time", "pace", true);
    s.movie_real = get_bool("time", "movie_real", true);
    s.fix_friction = get_bool("time", "fix_friction", true);
    s.fix_render_timings = get_bool("time", "fix_render_timings", true);
    s.fix_streaming = get_bool("time", "fix_streaming", true);
    s.fix_budget = get_bool("time", "fix_budget", true);
    s.fix_stuck_tracker = get_bool("time", "fix_stuck_tracker", true);
    s.movie_max = clamp_d(get_double("time", "movie_max", 0.5), 0.01, 5.0);
    int64_t every = get_int("time", "log_every", 0);
    // Zero and negative values both turn the periodic log off.
    s.log_every = every <= 0 ? 0 : every > 1000000 ? 1000000 : static_cast<int32_t>(every);
    s.csv = get_string("time", "csv", "");
    // The title's base is used if it has one, else the built-in default, and the time.game_base
    // key overrides either.
    uint64_t base = title_profile().game_base ? title_profile().game_base : kDefaultGameBase;
    s.game_base = static_cast<uint64_t>(get_int("time", "game_base", static_cast<int64_t>(base)));
    return s;
}

// Keeps the step twice: as a plain float, and as its bits in an atomic for the site hooks. The
// release store pairs with the acquire load in published_step.
void set_step(float seconds) {
    GameClock& c = game_clock();
    c.current_step = seconds;
    c.published_step.store(std::bit_cast<uint32_t>(seconds), std::memory_order_release);
}

float published_step() {
    return std::bit_cast<float>(game_clock().published_step.load(std::memory_order_acquire));
}

void install_frame_step_hooks(const TimeSettings& settings) {
    const FrameStepSites* sites = title_profile().frame_step_sites;
    // A title without a site table, or with a zero frame_step, gets no hooks and keeps its own
    // step.
    if (!sites || sites->frame_step == 0) {
        log_message(LOG_INFO, "timestep", "the game lists no frame-step sites: the retail step stays");
        return;
    }
    port::install_frame_step_site_hooks(*sites, settings.game_base, game_clock().hook_ids);
}

// Sets up the clock once per process: settings, frame state, deterministic mode, first step, CSV
// and lastly the hooks. The hooks come late because they read the state prepared above them.
void apply_time_settings(const TimeSettings& settings) {
    GameClock& c = game_clock();
    // A second call changes nothing, so hooks are not installed twice and a running clock is not
    // reset.
    if (c.started) return;
    c.settings = settings;
    RunningTimeSettings running;
    running.settings = settings;
    // Clamped again because settings can come from a caller other than read_time_settings, and a
    // larger value would run past the 64 ring slots.
    running.settings.smooth = std::clamp(settings.smooth, 1, 64);
    // Fixed mode at rate 120 gives 1/120 s, about 0.00833; the other modes start from 1/60 s until
    // a frame has been measured.
    running.step = settings.mode == TIME_FIXED ? 1.0 / settings.rate : static_cast<double>(kSixtiethF);
    running.engine.last = running.step; // a frame without a measurement keeps the usual step
    c.running = running;

    // A last frame time of 0 means no frame yet, so the first one starts an interval instead of
    // measuring from an old time.
    c.last_frame_time = c.next_deadline = 0.0;
    c.has_prev = 0;
    c.frame = 0;
    c.render_seeded = 0;
    c.movie_clock_started = 0;
    c.movie_last_time = 0.0;
    c.movie_frames = 0;
    c.stuck_accumulator = 0.0;

    const FrameStepSites* sites = title_profile().frame_step_sites;
    // The title lists the counter relative to the module, so the base is added here; 0 stays 0 and
    // means there is no counter.
    c.frame_counter_address = sites && sites->frame_counter ? sites->frame_counter + settings.game_base : 0;
    c.frame_counter_period = sites ? sites->frame_counter_period : 0.0;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.stats = GameClockStats{};
    }

    c.deterministic = deterministic_run() ? 1 : 0;
    if (c.deterministic) {
        uint64_t freq = guest_tick_frequency();
        // The step is given in guest ticks, by default a sixtieth of a second: a frequency of
        // 19200000 gives 320000 ticks. Dividing by the frequency turns it back into seconds.
        int64_t ticks = get_int("test", "clock_step_ticks", static_cast<int64_t>(freq / 60));
        c.deterministic_step = static_cast<double>(ticks) / static_cast<double>(freq);
        c.simulated_time = 0.0;
    }

    // Published before the hooks go in, since the atomic starts as 0 and a hook would otherwise
    // feed the game a step of zero.
    set_step(kSixtiethF);
    c.active.store(0, std::memory_order_release);

    if (!settings.csv.empty()) {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.csv = platform::open_text_file(settings.csv, "w");
        if (c.csv) {
            std::fputs(kFrameCsvHeader, c.csv);
            // Flushed at once so that the header is in the file even if the run ends early.
            std::fflush(c.csv);
        } else {
            log_message(LOG_WARN, "timestep", "cannot write %s", settings.csv.c_str());
        }
    }

    // Off mode with no off_rate needs no hooks at all, and the game's code stays untouched.
    if (settings.mode != TIME_OFF || settings.off_rate > 0) install_frame_step_hooks(settings);
    c.started = 1;

    log_message(
        LOG_INFO, "timestep",
        "mode %s (%s), rate %.0f, clamp %.0f..%.0f Hz, smooth %d, pace %d, fixes: friction %d "
        "render_timings %d streaming %d budget %d stuck_tracker %d movie %d, %zu hooks at base 0x%llx",
        time_mode_name(settings.mode), c.deterministic ? "deterministic" : "host clock",
        settings.mode == TIME_FIXED ? settings.rate : 0.0, settings.min_rate, settings.max_rate,
        running.settings.smooth, settings.pace, settings.fix_friction, settings.fix_render_timings,
        settings.fix_streaming, settings.fix_budget, settings.fix_stuck_tracker, settings.movie_real,
        c.hook_ids.size(), static_cast<unsigned long long>(settings.game_base));
}

// Works on a running clock by changing only the deterministic fields and the interval start; the
// settings and hooks stay. A negative rate acts like 0.
void set_step_override(double rate) {
    GameClock& c = game_clock();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (rate > 0) {
        c.deterministic = 1;
        c.deterministic_step = 1.0 / rate;
    } else {
        // Back to the state the clock started in: deterministic in a deterministic harness run.
        c.deterministic = deterministic_run() ? 1 : 0;
        if (c.deterministic) {
            const uint64_t freq = guest_tick_frequency();
            const int64_t ticks = get_int("test", "clock_step_ticks", static_cast<int64_t>(freq / 60));
            c.deterministic_step = static_cast<double>(ticks) / static_cast<double>(freq);
        }
    }
    // A time measured under the previous step source must not be subtracted from one under the new
    // source.
    c.last_frame_time = 0.0; // the next frame starts a fresh interval
    c.has_prev = 0;
}

// The hook bodies are installed before apply_time_settings places the hooks that call them. The
// harness gets its override last, once the clock state it changes has been set up.
void start_game_clock() {
    install_step_clock_bodies();
    TimeSettings settings = read_time_settings();
    apply_time_settings(settings);
    tt::set_step_override_hook(set_step_override);
    static std::once_flag once;
    // Registered once, so that a repeated start does not end the step clock twice.
    std::call_once(once, [] { add_run_end_step(end_step_clock); });
}

} // namespace zelk
