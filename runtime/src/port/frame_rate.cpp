/*
 * Applies the [qorn] frame-rate keys to the running game: frame_rate_settings picks a target,
 * places hooks in the game's code and starts the clock thread, and stop_frame_rate takes all that
 * down again. The hooks rewrite guest registers in place, while the live_ functions change the
 * same settings during play. Hooks, threads and menus share one FrameRateState, mostly atomics, so
 * a hook reads the current setting without a lock. Game objects are found anew through pointers in
 * the game's module at each use, and a result of 0 means there is nothing to work on yet.
 */
#include "port/frame_rate.h"

#include "core/config.h"
#include "core/log.h"
#include "diag/run_summary.h"
#include "gfx/present/fps_limit.h"
#include "guest/hook_registry.h"
#include "media/movie_replacements.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/thread_info.h"
#include "port/frame_fixes.h"
#include "port/frame_rate_hooks.h"
#include "port/graphics_detail.h"
#include "port/install_groups.h"
#include "port/menu_patch.h"
#include "port/stop_wait.h"
#include "ui/option_rows.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace zelk::port {
namespace {

// Indexes into FrameRateState::hooks. The second cursor slot must directly follow the first,
// because the install loop computes kCursorHook0 + i.
enum HookSlot { kTargetHook, kSmoothHook, kCursorHook0, kCursorHook1, kMovieHook0, kMovieHook1, kHookSlots };

struct FrameRateState {
    // 0 until frame_rate_settings runs; pointer_at then returns 0 and the hooks and threads skip
    // their work.
    std::atomic<uint64_t> game_base{0};
    std::atomic<int32_t> target{30};
    // -1 is auto (on whenever the target is not 30), 0 is off and 1 is on. smooth_on holds the
    // result, so the hook needs to read just one flag.
    std::atomic<int32_t> smooth_setting{-1};
    std::atomic<bool> smooth_on{false};
    float owed = 0; // the step hook's own
    std::FILE* step_csv = nullptr;
    uint64_t csv_lines = 0;
    bool smooth_logged = false;
    // Hook ids by slot; 0 marks a slot with nothing to remove.
    std::atomic<uint32_t> hooks[kHookSlots] = {};
    // Seconds between two clock log lines, 0 for none. The report thread rereads it each second,
    // so a live change needs no restart.
    std::atomic<int32_t> clock_log{10};
    std::atomic<bool> running{false};
    std::atomic<bool> follow_started{false};
    // The sum is kept in thousandths of a ratio, so that a plain integer add is enough in the
    // hook.
    std::atomic<uint64_t> cursor_moves{0}, cursor_step_sum{0};
    std::atomic<bool> cursor_logged{false};

    // Guards status, which the report thread fills and the menus copy.
    std::mutex status_mutex;
    GameClockSnapshot status;

    // The two threads sleep on this, so that the shut-down wakes them at once and joins them.
    StopWait sleeper;
    // Guards the two thread handles, since the follower can also be started by a live rate change.
    std::mutex threads_mutex;
    std::thread clock_thread, follow_thread;
};

FrameRateState& state() {
    static FrameRateState* s = new FrameRateState(); // the hooks may run while the process ends
    return *s;
}

double host_ms() {
    return double(platform::perf_counter()) * 1000.0 / double(platform::perf_frequency());
}

template <typename T> bool load(uint64_t address, T* out) {
    return read_guest(address, out, sizeof(T));
}

// Reads the 64-bit pointer stored at an offset in the game's module; 0 when the base is not set or
// the read yields nothing.
uint64_t pointer_at(uint64_t offset) {
    const uint64_t base = state().game_base.load();
    return base ? read_u64_or0(base + offset) : 0;
}

// A null object and a failed read both give 0, so callers must take 0 as no value.
int32_t object_i32(uint64_t object, uint64_t field) {
    int32_t v = 0;
    return object && load(object + field, &v) ? v : 0;
}

float s_reg(const GuestContext* ctx, int n) {
    return std::bit_cast<float>(uint32_t(ctx->v[n].lo));
}
// Replaces the low 32 bits only; the upper half of lo and the rest of the vector register keep
// their contents.
void set_s_reg(GuestContext* ctx, int n, float value) {
    ctx->v[n].lo = (ctx->v[n].lo & ~0xFFFFFFFFull) | std::bit_cast<uint32_t>(value);
}

// Sleeps up to `ms` or until the shut-down; false once the threads must end.
bool nap(int ms) {
    // running is tested after the sleep, so a thread woken by the stop ends without another pass.
    return state().sleeper.nap(ms) && state().running.load();
}

// Starts a named thread and returns once it carries its name (the thread list shows it).
std::thread spawn(const char* name, void (*body)()) {
    std::promise<void> named;
    std::future<void> ready = named.get_future();
    std::thread t([&named, name, body] {
        platform::set_current_thread_name(name);
        named.set_value();
        body();
    });
    ready.wait();
    return t;
}

// Compares the game's display rate with the published one ten times a second. A published rate of
// 0 means none is in force, and the follower then leaves it alone.
void follow_display_rate() {
    while (nap(100)) {
        const uint64_t object = pointer_at(kFrameRateObjectPtr);
        const int32_t d = object_i32(object, 0x1D8);
        const double current = gfx::game_rate();
        if (d > 0 && current > 0 && current != double(d)) {
            log_message(LOG_WARN, "qorn",
                        "the game's display rate is now %d: the runtime follows (fps120 / fps240)", d);
            set_game_rate(d);
        }
    }
}

// The report's own state, kept by its thread between seconds.
struct ClockReport {
    // The last six samples of the real and game ticks, oldest first, from which the status ratio
    // is computed.
    int64_t real[6] = {}, game[6] = {};
    int count = 0;
    bool armed = false, detail_logged = false;
    // The ticks at the start of the current log interval, which is separate from the six-sample
    // window; they mean something only while armed is true.
    int64_t base_real = 0, base_game = 0;
    int seconds = 0;
};
ClockReport& report() {
    static ClockReport r;
    return r;
}

void game_clock_report_thread() {
    while (nap(1000))
        game_clock_report_second();
}

// The exchange makes repeated calls start one thread only. stop_frame_rate clears the flag after
// the join, so that a later start works again.
void start_follow_thread() {
    FrameRateState& s = state();
    if (s.follow_started.exchange(true)) return;
    std::lock_guard<std::mutex> lock(s.threads_mutex);
    s.follow_thread = spawn("qorn.follow", follow_display_rate);
}

void gameplay_target(GuestContext* ctx, uint64_t, void*) {
    port::gameplay_rate_hook(ctx);
}
void movie_cpu_frames(GuestContext* ctx, uint64_t, void*) {
    port::movie_cpu_buffers_hook(ctx);
}
void movie_frame_state(GuestContext* ctx, uint64_t, void*) {
    port::movie_state_hook(ctx);
}

const char* target_text(int32_t t) {
    return t == 120 ? "120" : t == 240 ? "240 (testing)" : t == 60 ? "60" : "30 (the game's own)";
}

} // namespace

int32_t target_from_keys(bool fps60, bool fps120, bool fps240) {
    return fps240 ? 240 : fps120 ? 120 : fps60 ? 60 : 30;
}

// The upper limits sit one below the target, so 119.88 gives 120. The lowest limit is exactly 60,
// so 59.94 gives 30 and 100 gives 60.
int32_t snap_frame_rate(double rate) {
    return rate > 239 ? 240 : rate > 119 ? 120 : rate < 60 ? 30 : 60;
}

// Pays back a quarter of the time the game clock lags per frame, which spreads one late frame over
// several. At 120 with nothing owed, b = 0.7 and c = 0.5 give a step of 0.55 and leave 0.15 owed;
// a following b of 0.5 gives 0.5375 and leaves 0.1125. The target must be positive, as it is a
// divisor.
SmoothStep smooth_step(float owed, float b, float c, int32_t a) {
    SmoothStep r;
    // The length of one frame at the target, in 1/60 s frames: 1 at 60, 0.5 at 120.
    const float e = 60.0f / float(a);
    // A frame longer than eight nominal ones, such as a loading pause, is not paid back, and the
    // debt so far is dropped with it.
    if (b <= 0 || b > 8 * e) return r; // owed 0, the game's step stays
    // The floor of a quarter frame keeps the step positive when the game is far ahead and owed is
    // negative.
    r.used = std::max(c + 0.25f * (owed + b - c), 0.25f * e);
    // Debt beyond four nominal frames is forgotten, at 120 anything past 2.0 either way, so a run
    // of slow frames cannot cause a long catch-up.
    r.owed = std::clamp(owed + b - r.used, -4 * e, 4 * e);
    r.applied = true;
    return r;
}

void set_game_rate(double hz) {
    gfx::set_game_rate(std::max(hz, 0.0));
}
void set_gameplay_fps(double hz) {
    gfx::set_game_frame_rate(std::max(hz, 0.0));
}

int32_t frame_rate_target() {
    return state().target.load();
}
bool smooth_step_on() {
    return state().smooth_on.load();
}

// Takes the measured frame from s0 and the game's step from s1, and puts the smoothed step back
// into s1 for the game code that follows.
void smooth_time_step(GuestContext* ctx, uint64_t, void*) {
    FrameRateState& s = state();
    const uint64_t clock = pointer_at(kFrameClockPtr);
    // Another object can pass through this site; only the frame clock in x19 may change the debt
    // or the step.
    if (!clock || ctx->x[19] != clock) return;
    const int32_t a = object_i32(pointer_at(kFrameRateObjectPtr), 0x1DC);
    if (a <= 0) return;
    const float b = s_reg(ctx, 0), c = s_reg(ctx, 1);
    if (s.smooth_on.load(std::memory_order_relaxed)) {
        const SmoothStep r = smooth_step(s.owed, b, c, a);
        // Stored even when the step is not applied, because that case returns 0 and so clears the
        // old debt.
        s.owed = r.owed;
        if (r.applied) {
            set_s_reg(ctx, 1, r.used);
            if (!s.smooth_logged) {
                s.smooth_logged = true;
                log_message(LOG_INFO, "qorn",
                            "time step: the game's step plus a quarter of the time it owes (smooth_step)");
            }
        }
    }
    // Read back from the register, so the frame fixes and the CSV get the step the game will
    // really use, smoothed or not.
    const float used = s_reg(ctx, 1);
    update_fix_step(used, a);
    if (s.step_csv) {
        std::fprintf(s.step_csv, "%.3f,%d,%.4f,%.4f,%.4f\n", host_ms(), a, double(b), double(c),
                     double(used));
        // Flushes on the first row and then on every 64th, which limits both the disk work and the
        // rows lost if the process dies.
        if (s.csv_lines++ % 64 == 0) std::fflush(s.step_csv);
    }
}

// Replaces the cursor's fixed step in s0 with the last step of the frame clock, so the cursor
// covers the same distance per second when frames run late.
void map_cursor_step(GuestContext* ctx, uint64_t, void*) {
    FrameRateState& s = state();
    const float old = s_reg(ctx, 0);
    float c = 0;
    const uint64_t clock = pointer_at(kFrameClockPtr);
    // Written as !(x > 0) so that NaN is turned away along with zero and negative steps; old is
    // also a divisor below.
    if (!(old > 0) || !clock || !load(clock + 0x44, &c) || !(c > 0)) return;
    // Caps the step at four times the game's own: with old = 1.0 a real step of 1.5 is used as it
    // is, while 6.0 becomes 4.0 and the cursor does not leap after a stall.
    const float next = std::min(4 * old, c);
    set_s_reg(ctx, 0, next);
    s.cursor_moves.fetch_add(1, std::memory_order_relaxed);
    s.cursor_step_sum.fetch_add(uint64_t(next / old * 1000.0f), std::memory_order_relaxed);
    if (!s.cursor_logged.exchange(true))
        log_message(
            LOG_INFO, "qorn",
            "map cursor: moves by the frame's real step (%.2f frames; the game's 60 / target is %.2f)",
            double(c), double(old));
}

// Takes one sample of the game's clock, refreshes the status for the menus, and writes a log line
// once the interval is over. The window and interval state have no lock, so calls must not
// overlap.
void game_clock_report_second() {
    FrameRateState& s = state();
    ClockReport& r = report();
    const uint64_t clock = pointer_at(kFrameClockPtr);
    int64_t real = 0, game = 0;
    float last = 0;
    if (!clock || !load(clock + 0x18, &real) || !load(clock + 0x48, &game) || !load(clock + 0x44, &last)) {
        std::lock_guard<std::mutex> lock(s.status_mutex);
        s.status.valid = false;
        // The window and the interval both start over, so no ratio spans a time when the clock
        // could not be read.
        r.count = 0;
        r.armed = false;
        return;
    }
    const uint64_t object = pointer_at(kFrameRateObjectPtr);
    const int32_t target = object_i32(object, 0x1DC), display = object_i32(object, 0x1D8);
    // A full window drops its oldest sample, so the ratio covers about the last five seconds.
    if (r.count == 6) {
        std::memmove(r.real, r.real + 1, 5 * sizeof(int64_t));
        std::memmove(r.game, r.game + 1, 5 * sizeof(int64_t));
        r.count = 5;
    }
    r.real[r.count] = real;
    r.game[r.count] = game;
    ++r.count;
    {
        std::lock_guard<std::mutex> lock(s.status_mutex);
        GameClockSnapshot& st = s.status;
        // One sample has no span, and a real tick that stands still would divide by zero.
        st.valid = r.count >= 2 && r.real[r.count - 1] > r.real[0];
        st.ratio = st.valid
                       ? double(r.game[r.count - 1] - r.game[0]) / double(r.real[r.count - 1] - r.real[0])
                       : 0.0;
        st.newest = r.count - 1;
        st.target = target;
        st.display = display;
        st.last_step = last;
    }
    const int n = s.clock_log.load();
    if (n == 0) {
        // Turning the log on later then begins with a fresh baseline rather than one from before
        // it was turned off.
        r.armed = false;
        return;
    }
    // With n = 10 the nine calls after the baseline only count, and the tenth goes on to the log
    // line.
    if (r.armed && r.seconds + 1 < n) {
        ++r.seconds;
        return;
    }
    // The first pass after a reset has no baseline to measure from, so it skips the logging and
    // just sets one below.
    if (r.armed) {
        if (!r.detail_logged) {
            r.detail_logged = true;
            const std::string detail = graphics_detail_summary();
            if (!detail.empty()) log_text(LOG_INFO, "qorn", "graphics detail summary", detail.c_str());
        }
        if (real > r.base_real) {
            log_message(
                LOG_INFO, "qorn",
                "game clock: %.3fx real time over %d s (target %d fps, display %d, last step %.2f frames)",
                double(game - r.base_game) / double(real - r.base_real), n, target, display, double(last));
            // Reading and zeroing together gives each line its own interval's average: 20 moves
            // with a sum of 30000 print as 1.50.
            const uint64_t moves = s.cursor_moves.exchange(0), sum = s.cursor_step_sum.exchange(0);
            if (moves >= 2)
                log_message(LOG_INFO, "qorn",
                            "map cursor: %llu moves (2 per frame), real step / the game's 60 / target %.2f "
                            "on average",
                            static_cast<unsigned long long>(moves), double(sum) / double(moves) / 1000.0);
            log_frame_fix_summary();
        }
    }
    r.base_real = real;
    r.base_game = game;
    r.seconds = 0;
    r.armed = true;
}

// Reads the keys, installs the hooks and starts the threads. The base is stored first because the
// hooks and threads find the game's objects through it.
void frame_rate_settings(uint64_t game_base) {
    FrameRateState& s = state();
    s.game_base.store(game_base);
    static std::once_flag once;
    // Registers the shut-down step once, however often the settings are applied.
    std::call_once(once, [] {
        add_run_end_step([] {
            stop_frame_rate();
            stop_install_groups();
        });
    });
    run_groups_before_frame_rate(game_base);

    const bool k60 = get_bool("qorn", "fps60", false), k120 = get_bool("qorn", "fps120", false),
               k240 = get_bool("qorn", "fps240", false);
    const int32_t target = target_from_keys(k60, k120, k240);
    s.target.store(target);
    port::set_gameplay_frame_rate(target);
    // Installed at 30 too, where the hook changes no register, so that a live change to a higher
    // rate has it in place.
    s.hooks[kTargetHook] = add_inline_hook(game_base + kGameplayTargetSite, gameplay_target, nullptr);
    if (target != 30) set_gameplay_fps(target);

    const std::string smooth = get_string("qorn", "smooth_step", "auto");
    if (smooth.empty() || smooth == "auto" || smooth == "Auto") {
        s.smooth_setting.store(-1);
    } else {
        s.smooth_setting.store(get_bool("qorn", "smooth_step", target != 30) ? 1 : 0);
    }
    // Resolves auto against the target just read; live_frame_rate does so again when the target
    // changes.
    s.smooth_on.store(s.smooth_setting.load() == -1 ? target != 30 : s.smooth_setting.load() == 1);

    const std::string csv = get_string("qorn", "step_csv", "");
    if (!csv.empty() && !s.step_csv) {
        s.step_csv = platform::open_text_file(csv, "w");
        if (s.step_csv) {
            std::fputs("host_ms,target,measured,game_step,used_step\n", s.step_csv);
            log_message(LOG_INFO, "qorn", "step csv %s: host_ms %.3f at this line", csv.c_str(), host_ms());
        }
    }
    // Installed with smoothing off as well, since the frame fixes and the CSV take their step from
    // this hook.
    s.hooks[kSmoothHook] = add_inline_hook(game_base + kSmoothStepSite, smooth_time_step, nullptr);
    install_frame_fixes(game_base);
    if (get_bool("qorn", "cursor_real_time", true))
        for (int i = 0; i < 2; ++i)
            s.hooks[kCursorHook0 + i] =
                add_inline_hook(game_base + kMapCursorSites[i], map_cursor_step, nullptr);
    // These hooks make the movie player expect frames from the host decoder, so they go in only
    // when that decoder's hooks are active.
    if (media::video_decoder_hooks_active.load()) {
        s.hooks[kMovieHook0] = add_inline_hook(game_base + kMovieSites[0], movie_cpu_frames, nullptr);
        s.hooks[kMovieHook1] = add_inline_hook(game_base + kMovieSites[1], movie_frame_state, nullptr);
    }
    const int64_t clock_log = get_int("qorn", "clock_log", 10);
    s.clock_log.store(int32_t(std::clamp<int64_t>(clock_log, 0, 3600)));
    // running must be true before the threads start, because nap reports false without it and they
    // would end at once. A repeated call finds it set and starts nothing.
    if (!s.running.exchange(true)) {
        s.sleeper.restart();
        {
            std::lock_guard<std::mutex> lock(s.threads_mutex);
            s.clock_thread = spawn("qorn.clock", game_clock_report_thread);
        }
        // Only 120 and 240 publish a display rate to follow; at 30 and 60 the thread waits until
        // live_frame_rate needs it.
        if (target >= 120) start_follow_thread();
    }
    log_message(LOG_INFO, "qorn",
                "gameplay at %s fps ([qorn] fps60 = %d, fps120 = %d, fps240 = %d, smooth_step = %d), game "
                "clock log every %lld s",
                target_text(target), k60, k120, k240, s.smooth_on.load(), static_cast<long long>(clock_log));
}

void stop_frame_rate() {
    FrameRateState& s = state();
    // Taking each id with an exchange means a second call finds zeros and removes nothing twice.
    for (auto& id : s.hooks)
        if (const uint32_t h = id.exchange(0)) remove_hook(h);
    set_game_rate(0);
    set_gameplay_fps(0);
    std::thread clock, follow;
    // Cleared before the sleeper wakes the threads, so that they see it and leave their loops.
    s.running.store(false);
    s.sleeper.stop();
    {
        // The handles are moved out under the lock and joined after its release, so the lock is
        // not held while a thread finishes.
        std::lock_guard<std::mutex> lock(s.threads_mutex);
        clock = std::move(s.clock_thread);
        follow = std::move(s.follow_thread);
    }
    if (clock.joinable()) clock.join();
    if (follow.joinable()) follow.join();
    s.follow_started.store(false);
    if (s.step_csv) {
        std::fclose(s.step_csv);
        s.step_csv = nullptr;
    }
}

// Switches the target during play. The settings and hooks change at once; the game's own field is
// written only when it is known to hold the gameplay target, otherwise the target hook supplies
// the rate at the next scene.
void live_frame_rate(double rate) {
    FrameRateState& s = state();
    const int32_t next = snap_frame_rate(rate);
    const int32_t old = s.target.exchange(next);
    port::set_gameplay_frame_rate(next);
    if (s.smooth_setting.load() == -1) s.smooth_on.store(next != 30);
    // 30 is the game's own rate and is published as 0, the same value stop_frame_rate leaves.
    set_gameplay_fps(next == 30 ? 0 : next);
    if (next >= 120 && s.running.load()) start_follow_thread();
    if (next == old) return;
    const uint64_t object = pointer_at(kFrameRateObjectPtr);
    int32_t game_target = 0;
    const bool readable = object && load(object + 0x1DC, &game_target);
    const char* outcome = "from the next gameplay scene";
    // The field counts as the gameplay target if it equals the old setting or the target hook has
    // run. With old = 30 and 30 in the game, a change to 60 is written here.
    if (readable && game_target >= 1 && (old == game_target || port::gameplay_hook_runs() > 0)) {
        if (next >= 120) {
            port::scale_display_rate(object, next);
            set_game_rate(next);
        }
        write_guest(object + 0x1DC, &next, 4);
        outcome = "in force now";
    }
    log_message(LOG_INFO, "qorn",
                "[live] gameplay frame rate %d -> %d: %s (the game's target was %d), smooth_step = %d", old,
                next, outcome, readable ? game_target : 0, s.smooth_on.load());
}

void reapply_frame_rate() {
    live_frame_rate(target_from_keys(get_bool("qorn", "fps60", false), get_bool("qorn", "fps120", false),
                                     get_bool("qorn", "fps240", false)));
}

void live_smooth_step(int mode) {
    FrameRateState& s = state();
    s.smooth_setting.store(mode < 0 ? -1 : mode > 0 ? 1 : 0);
    s.smooth_on.store(mode == 0 ? false : mode < 0 ? s.target.load() != 30 : true);
    log_message(LOG_INFO, "qorn", "[live] smooth_step %s", s.smooth_on.load() ? "on" : "off");
}

void live_clock_log(int seconds) {
    state().clock_log.store(std::clamp(seconds, 0, 3600));
    log_message(LOG_INFO, "qorn", "game clock log every %d s%s", seconds, seconds <= 0 ? " (off)" : "");
}

bool key_is_one(const char* key) {
    return ui::normalize_value(get_string("qorn", key, "0")) == "1";
}
// Gives the menu row's index: 0 for 30, 1 for 60 and 2 for 120, with 120 winning when both keys
// are on.
int fps_choice() {
    return key_is_one("fps120") ? 2 : key_is_one("fps60") ? 1 : 0;
}

GameClockSnapshot game_clock_snapshot() {
    FrameRateState& s = state();
    GameClockSnapshot out;
    {
        std::lock_guard<std::mutex> lock(s.status_mutex);
        out = s.status;
    }
    out.clock_log = s.clock_log.load();
    // The flags follow the target last read from the game, not the configured one, so they can lag
    // a setting that waits for the next scene. At 30 all three are false.
    const int32_t t = out.target;
    out.fps60 = t == 60;
    out.fps120 = t == 120;
    out.fps240 = t == 240;
    out.smooth_on = s.smooth_on.load();
    return out;
}

} // namespace zelk::port
