/*
 * Runs a parsed script against the game, one call of run_script_frame per frame. That call works
 * through the steps until run_step reports that one must wait, and keeps the progress in the
 * shared ScriptRunner. Steps set buttons, sticks and mouse motion there, and scripted_pad turns
 * them into the pad state. When a live file is configured, running out of steps leads to
 * poll_live_file, which holds the frame until new lines arrive. load_script must come first, since
 * it resets the runner and installs the hooks.
 */
#include "tt/script_runner.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "diag/hitch_log.h"
#include "diag/load_status.h"
#include "diag/sampling_profiler.h"
#include "guest/host_writes.h"
#include "platform/clock.h"
#include "platform/vmem.h"
#include "tt/frame_step.h"
#include "tt/harness_shots.h"
#include "tt/held_inputs.h"
#include "tt/tt_harness.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace zelk::tt {
namespace {

// The number of loop passes allowed within one frame before run_script_frame ends the run.
constexpr int kGuard = 100000;
constexpr double kPi = 3.14159265358979323846;

double now_ms() {
    return double(now_ns()) / 1e6;
}
// Scales -1..1 to -32767..32767, so both directions are equally strong and -32768 does not occur.
// 0.5 gives 16383.5, which rounds to 16384.
int16_t stick_axis(double v) {
    return int16_t(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
}
// Brings an angle in radians into -pi..pi, so that differences take the short way round: 4.71 (270
// degrees) becomes -1.57.
double wrap_pi(double a) {
    while (a > kPi)
        a -= 2 * kPi;
    while (a < -kPi)
        a += 2 * kPi;
    return a;
}
bool same_guid(const uint8_t* a, const Guid& b) {
    return std::memcmp(a, b.data(), 16) == 0;
}
// Prefers the spelling used in the script, such as a region name, and falls back to the GUID text.
std::string id_text(const ScriptStep& s, const Guid& g) {
    return s.id.empty() ? format_guid(g) : s.id;
}

// The answer of a step: advance runs the next step in the same frame, wait resumes this step on
// the next frame, and stop means that the run has ended.
enum class Flow { advance, wait, stop };

// Bundles what one step needs during one frame. It holds references and is built anew for each
// pass, so anything that must last until the next frame belongs in ScriptRunner.
struct Frame {
    ScriptRunner& r;
    TtHarness& h;
    const ScriptStep& s;
    uint64_t frame;
    const GameState& st;
    bool valid;
    GuestContext* ctx;

    // The step's own timeout= wins over the default, even when it is 0, which means no limit.
    int64_t timeout() const { return s.timeout >= 0 ? s.timeout : r.default_timeout; }
    // Counts from step_start_frame, which run_warp moves forward when it issues the warp.
    uint64_t elapsed() const { return frame - r.step_start_frame; }
    // Ends the whole run, not only the step. finished is set so that run_script_frame does nothing
    // on later frames; the message carries script name, line number and line text.
    Flow fail(const std::string& message) {
        r.finished = true;
        h.fail_line = s.line;
        end_run(1, "fail",
                r.name + ":" + std::to_string(s.line) + ": " + message + "  [" + s.line_text + "]");
        return Flow::stop;
    }
    // The condition is looked at before the limit, so a step that succeeds on its last frame still
    // passes. With a timeout of 60 and a start at frame 100, failure comes at frame 160.
    Flow wait_or_timeout(bool condition, const std::string& what) {
        if (condition) return Flow::advance;
        int64_t t = timeout();
        if (t > 0 && int64_t(elapsed()) >= t)
            return fail("timeout after " + std::to_string(t) + " frames waiting for " + what);
        return Flow::wait;
    }
    Flow count_down() {
        if (r.counter >= 1) {
            --r.counter;
            return Flow::wait;
        }
        return Flow::advance;
    }
    // Returns false when no injector is installed, which the callers report like an unknown input.
    bool send_key(bool down) { return h.input_injector && h.input_injector(s.text.c_str(), down); }
};

// Fetches the number an @assert or @mashuntil compares. A false return means "not readable": the
// state is invalid, or its has_ flag for that value is not set.
bool condition_value(const ScriptStep& s, const GameState& st, bool valid, double& v) {
    // Handled before the valid test, because the frame number does not depend on the game state.
    // The result is one less than tt_frame(), but not below 0.
    if (s.field == CondField::frame) {
        uint64_t n = tt_frame();
        v = double(n ? n - 1 : 0);
        return true;
    }
    if (!valid) return false;
    switch (s.field) {
    case CondField::igt:
        v = st.igt;
        return st.has_igt;
    case CondField::health:
        v = st.hp;
        return st.has_hp;
    case CondField::px:
        v = st.pos[0];
        return st.has_player;
    case CondField::py:
        v = st.pos[1];
        return st.has_player;
    case CondField::pz:
        v = st.pos[2];
        return st.has_player;
    case CondField::vx:
        v = st.vel[0];
        return st.has_player;
    case CondField::vy:
        v = st.vel[1];
        return st.has_player;
    case CondField::vz:
        v = st.vel[2];
        return st.has_player;
    case CondField::speed:
        v = std::sqrt(double(st.vel[0]) * st.vel[0] + double(st.vel[1]) * st.vel[1] +
                      double(st.vel[2]) * st.vel[2]);
        return st.has_player;
    case CondField::state:
        v = st.state;
        return st.has_player;
    case CondField::tod:
        v = st.tod;
        return st.has_tod;
    case CondField::prog:
        v = st.prog;
        return st.has_prog;
    default:
        return false;
    }
}

// Steers the player to a point without being told the camera direction. It estimates which world
// direction "stick up" leads to by comparing the actual motion with the last stick angle, then
// turns the stick by the difference to the target's bearing. Height is ignored; only x and z
// count.
Flow run_goto(Frame& x) {
    ScriptRunner& r = x.r;
    const ScriptStep& s = x.s;
    static const bool mirror = get_bool("test", "goto_mirror", false);
    // With mirroring on, a stick push to the right turns the motion the other way, so the sign of
    // the stick angle flips in both formulas below.
    const double m = mirror ? -1 : 1;
    // On the first frame, forgets the estimate of an earlier @goto. Setting counter to 1 marks
    // this as done.
    if (x.elapsed() == 0 && r.counter == 0)
        r.heading_valid = false, r.heading = 0, r.last_angle = 0, r.counter = 1;
    bool reached = false;
    if (x.valid && x.st.has_player) {
        double dx = s.a - x.st.pos[0], dz = s.b - x.st.pos[2];
        if (std::sqrt(dx * dx + dz * dz) <= s.c) {
            reached = true;
            r.lx = r.ly = 0;
        } else {
            // Below this speed the velocity says too little about the direction, so the previous
            // estimate is kept.
            double sp = std::hypot(double(x.st.vel[0]), double(x.st.vel[2]));
            double a = r.heading;
            if (sp > 30) {
                // Direction of motion minus the stick angle that caused it gives the world
                // direction of "stick up". last_angle must therefore still be the one from the
                // previous pass.
                a = wrap_pi(std::atan2(double(x.st.vel[0]), double(x.st.vel[2])) - m * r.last_angle);
                // Moves 35% of the way towards the new measurement to damp jitter. Wrapping the
                // difference matters near pi: from 3.0 to -3.0 it is 0.283 and not -6, so the
                // estimate becomes 3.099. The first measurement is taken whole.
                if (r.heading_valid) a = wrap_pi(r.heading + 0.35 * wrap_pi(a - r.heading));
                r.heading = a, r.heading_valid = true;
            }
            // The stick angle that leads to the target. With heading 0, no mirroring and a target
            // at dx = 10, dz = 0 the bearing is pi/2, so the stick goes fully right: lx 32767, ly
            // 0.
            double o = wrap_pi(m * (std::atan2(dx, dz) - a));
            r.last_angle = o;
            r.lx = stick_axis(std::sin(o)), r.ly = stick_axis(std::cos(o));
        }
    }
    char what[128];
    std::snprintf(what, sizeof what, "the player at (%.1f, %.1f) within %.1f", s.a, s.b, s.c);
    // A soft step handles its own timeout below; everything else goes through the common wait,
    // which may fail the run.
    if (reached || !s.soft) {
        Flow f = x.wait_or_timeout(reached, what);
        // Lets go of the stick when the run fails, as on success and on a soft timeout.
        if (f == Flow::stop) r.lx = r.ly = 0;
        return f;
    }
    int64_t t = x.timeout();
    if (t >= 1 && int64_t(x.elapsed()) >= t) {
        log_message(LOG_WARN, "script",
                    "SOFT-TIMEOUT line %d: %s not reached within %lld frames (at %.1f, %.1f), going on",
                    s.line, what, (long long)t, double(x.st.pos[0]), double(x.st.pos[2]));
        r.lx = r.ly = 0;
        return Flow::advance;
    }
    return Flow::wait;
}

// @loaded: quiet time Q (s.a, ms), draw threshold D (s.count), timeout in ms (180000 without one).
Flow run_loaded(Frame& x) {
    ScriptRunner& r = x.r;
    const ScriptStep& s = x.s;
    const uint64_t now = diag::load_clock_ms();
    // Remembers the start on the load clock, which the load times below use as well; the frame
    // count plays no part in this step's limits.
    if (x.elapsed() == 0 && r.counter == 0) r.step_wall_ms = double(now), r.counter = 1;
    const uint64_t start = uint64_t(r.step_wall_ms);
    const diag::LoadStatus st = diag::load_status();
    // A load that began up to 5 seconds before the step still counts, because it may be under way
    // when the script gets here. With a start at 12000 the window opens at 7000: a load begun at
    // 8000 counts, one at 6500 does not. The test for 5000 avoids unsigned wrap-around.
    const uint64_t window = start < 5000 ? 0 : start - 5000;
    const bool no_load = st.loads_begun == 0 || st.last_begin_ms < window;
    // Quiet means that a recent load was seen, none is running now and the last one ended at least
    // s.a ms ago.
    const bool quiet = !no_load && st.last_end_ms != 0 && !st.loading && double(now - st.last_end_ms) >= s.a;
    const uint64_t draws_needed = uint64_t(std::max<int64_t>(s.count, 0));
    if (quiet && st.draws_per_frame >= draws_needed) {
        log_message(LOG_INFO, "script",
                    "line %d: loaded (%llu ms after this step began, quiet for %.0f ms, %u draws a frame)",
                    s.line, (unsigned long long)(now - start), double(now - st.last_end_ms),
                    st.draws_per_frame);
        return Flow::advance;
    }
    // The limit is in ms, so the default from @timeout, which is in frames, is not used here.
    const int64_t t = s.timeout >= 0 ? s.timeout : 180000;
    if (t != 0 && int64_t(now - start) >= t) {
        // The three messages separate a load that was never seen, a load that settled with too few
        // draws, and one that did not settle.
        if (no_load) return x.fail("timeout: no load began (is [display] unpaced_loading off?)");
        if (quiet)
            return x.fail(
                "timeout: the load settled but frames stayed under draws=" + std::to_string(draws_needed) +
                " (" + std::to_string(st.draws_per_frame) + " draws a frame)");
        return x.fail("timeout: the load did not settle");
    }
    return Flow::wait;
}

// Works in three phases across frames: wait for the resource loader, issue the warp, then wait
// until the target is current. warping and gate_open record the phase.
Flow run_warp(Frame& x) {
    ScriptRunner& r = x.r;
    const ScriptStep& s = x.s;
    double now = now_ms();
    if (!r.warping && x.elapsed() == 0 && r.counter == 0) {
        // Without warp_wait_loader the gate starts open and the first phase is skipped.
        r.gate_open = !r.warp_wait_loader, r.gate_logged = false, r.idle_answers = 0, r.gate_start_ms = now;
        r.counter = 1;
    }
    if (!r.warping && !r.gate_open) {
        uint32_t queued = 0;
        int answer = probe_loader_status(queued);
        auto elapsed = (unsigned long long)(now - r.gate_start_ms);
        if (answer == 2) {
            // Ten idle answers in a row are needed, at one per frame, since a busy answer sets the
            // count back to 0. A short gap between two loads therefore does not open the gate.
            if (++r.idle_answers >= 10) {
                r.gate_open = true;
                if (elapsed >= 100)
                    log_message(LOG_INFO, "tt", "warp gate: the resource loader was idle after %llu ms",
                                elapsed);
            }
        } else if (answer == 1) {
            if (!r.gate_logged)
                log_message(LOG_INFO, "tt", "warp gate: waiting for the resource loader (%u queued)", queued);
            r.gate_logged = true;
            r.idle_answers = 0;
            // Past the limit the warp goes ahead with a warning instead of failing. A limit of 0
            // opens the gate at the first busy answer.
            if (int64_t(elapsed) >= r.warp_loader_max_ms) {
                r.gate_open = true;
                log_message(
                    LOG_WARN, "tt",
                    "warp gate: the resource loader is still busy after %llu ms (%u queued); warping anyway",
                    elapsed, queued);
            }
        } else {
            // Any other answer tells nothing about the loader, so waiting on it would be
            // pointless.
            r.gate_open = true;
        }
        if (!r.gate_open) return Flow::wait;
    }
    if (!r.warping) {
        // Tried again on each frame until it is accepted or the timeout is reached; frames spent
        // at the gate count towards that timeout.
        if (probe_warp(x.ctx, s.world.data(), s.guid.data())) {
            r.warping = true;
            // Restarts the frame count, so the arrival gets the full timeout however long the gate
            // took.
            r.step_start_frame = x.frame;
            log_message(LOG_INFO, "tt", "warp issued: world %s area %s (frame %llu)",
                        format_guid(s.world).c_str(), format_guid(s.guid).c_str(),
                        (unsigned long long)x.frame);
            return Flow::wait;
        }
        int64_t t = x.timeout();
        if (t >= 1 && int64_t(x.elapsed()) >= t)
            return x.fail("cannot warp: no state manager seen (the game is not in a level, or the hooks are "
                          "not built in)");
        return Flow::wait;
    }
    // Both GUIDs must match, so an area of the same id in another world does not count as arrival.
    if (x.valid && x.st.has_location && same_guid(x.st.area, s.guid) && same_guid(x.st.world, s.world)) {
        r.warping = false;
        return Flow::advance;
    }
    int64_t t = x.timeout();
    if (t > 0 && int64_t(x.elapsed()) >= t)
        return x.fail("timeout waiting for the warp target area to become current");
    return Flow::wait;
}

// Cuts "a b" at its first space.
bool two_paths(const std::string& text, std::string& a, std::string& b) {
    // The first path therefore cannot contain a space, while the second may.
    size_t sp = text.find(' ');
    if (sp == std::string::npos) return false;
    a = text.substr(0, sp), b = trim(text.substr(sp + 1));
    return true;
}

// Carries out one step for one frame. Timed steps share a pattern: counter is loaded on the step's
// first frame and counted down once per frame, and a counter of 0 on a later frame means finished.
// Without the test against step_start_frame it would be loaded again and the step would not end.
Flow run_step(Frame& x) {
    ScriptRunner& r = x.r;
    const ScriptStep& s = x.s;
    std::string text, a, b;
    switch (s.kind) {
    case StepKind::wait:
        if (r.counter == 0 && x.frame == r.step_start_frame) r.counter = s.count;
        // "wait 3" begun on frame 10 waits on 10, 11 and 12 and advances on 13; "wait 0" advances
        // at once.
        if (r.counter >= 1) return --r.counter, Flow::wait;
        return Flow::advance;
    case StepKind::press:
        // Pressed buttons are kept apart from held ones, so the end of a press does not let go of
        // what an earlier hold step has set.
        if (x.frame == r.step_start_frame && r.counter == 0)
            r.pressed = s.buttons, r.counter = s.count < 0 ? 4 : s.count;
        if (r.counter >= 1) return --r.counter, Flow::wait;
        r.pressed = 0;
        return Flow::advance;
    case StepKind::hold:
        r.held |= s.buttons;
        return Flow::advance;
    case StepKind::release:
        // Clears both sets, so a button does not stay down through the other one.
        r.held &= ~s.buttons, r.pressed &= ~s.buttons;
        return Flow::advance;
    case StepKind::stick: {
        int16_t sx = stick_axis(s.a), sy = stick_axis(s.b);
        // Without a length the position is written to the lasting stick values and the script goes
        // on in the same frame.
        if (s.count <= 0) {
            (s.side ? r.rx : r.lx) = sx, (s.side ? r.ry : r.ly) = sy;
            return Flow::advance;
        }
        // A timed position lives in its own fields, which scripted_pad lays over the lasting ones.
        // When it ends, the earlier lasting position is in force again.
        if (x.frame == r.step_start_frame && r.counter == 0)
            r.timed_active = true, r.timed_side = s.side, r.timed_x = sx, r.timed_y = sy, r.counter = s.count;
        if (r.counter >= 1) return --r.counter, Flow::wait;
        r.timed_active = false;
        return Flow::advance;
    }
    case StepKind::mouse:
        if (x.frame == r.step_start_frame && r.counter == 0) r.counter = s.count < 0 ? 1 : s.count;
        if (r.counter >= 1) {
            // Set anew on each frame, because run_script_frame zeroes the motion first; "mouse 5 0
            // for 3" moves 5 on each of three frames.
            r.mouse_dx = float(s.a), r.mouse_dy = float(s.b);
            return --r.counter, Flow::wait;
        }
        return Flow::advance;
    case StepKind::key:
        if (x.frame == r.step_start_frame && r.counter == 0) {
            // Sent once, and the matching "up" follows when the counter runs out. Pad steps
            // differ: they only change state that scripted_pad reads.
            if (!x.send_key(true)) return x.fail("unknown input '" + s.text + "'");
            r.counter = s.count < 0 ? 4 : s.count;
        }
        if (r.counter >= 1) return --r.counter, Flow::wait;
        if (!x.send_key(false)) return x.fail("unknown input '" + s.text + "'");
        return Flow::advance;
    case StepKind::keydown:
    case StepKind::keyup:
        if (!x.send_key(s.kind == StepKind::keydown)) return x.fail("unknown input '" + s.text + "'");
        return Flow::advance;
    case StepKind::frame:
        // Passes at once when the frame already lies in the past.
        return x.wait_or_timeout(int64_t(x.frame) >= s.count, "the frame");
    case StepKind::area:
    case StepKind::world: {
        bool area = s.kind == StepKind::area;
        bool ok = x.valid && x.st.has_location && same_guid(area ? x.st.area : x.st.world, s.guid);
        return x.wait_or_timeout(ok, std::string(area ? "area " : "world ") + id_text(s, s.guid));
    }
    case StepKind::pos: {
        double dx = x.st.pos[0] - s.a, dy = x.st.pos[1] - s.b, dz = x.st.pos[2] - s.c;
        // The distance is computed in any case, but counts only when the state is valid and has a
        // player.
        bool ok = x.valid && x.st.has_player && std::sqrt(dx * dx + dy * dy + dz * dz) <= s.d;
        char what[160];
        std::snprintf(what, sizeof what, "position (%.2f, %.2f, %.2f) within %.2f", s.a, s.b, s.c, s.d);
        return x.wait_or_timeout(ok, what);
    }
    case StepKind::igt:
        return x.wait_or_timeout(x.valid && x.st.has_igt && x.st.igt >= s.a, "the in-game time");
    case StepKind::run: {
        // -1 means that no starting time has been read yet.
        if (x.frame == r.step_start_frame && r.counter == 0) r.run_start_igt = -1, r.counter = 1;
        bool reached = false;
        if (x.valid && x.st.has_igt) {
            // Counts from the first readable in-game time, and starts over when that time runs
            // backwards, as it can after loading an earlier save. With a start of 100 and a new
            // reading of 40, the count restarts at 40.
            if (r.run_start_igt < 0 || r.run_start_igt > x.st.igt) r.run_start_igt = x.st.igt;
            reached = x.st.igt - r.run_start_igt >= s.a;
        }
        char what[64];
        std::snprintf(what, sizeof what, "%.1f s of play time", s.a);
        // Only a soft step that has not got there yet continues below, where a timeout gives a
        // warning instead of ending the run.
        if (!s.soft || reached) return x.wait_or_timeout(reached, what);
        int64_t t = x.timeout();
        if (t >= 1 && int64_t(x.elapsed()) >= t) {
            log_message(LOG_WARN, "script", "SOFT-TIMEOUT line %d: no %s within %lld frames, going on",
                        s.line, what, (long long)t);
            return Flow::advance;
        }
        return Flow::wait;
    }
    case StepKind::go_to:
        return run_goto(x);
    case StepKind::sleep:
        if (x.frame == r.step_start_frame && r.counter == 0) r.step_wall_ms = now_ms(), r.counter = 1;
        // The clock is looked at once per frame, so the step ends on the first frame after the
        // time is up.
        return now_ms() - r.step_wall_ms >= s.a ? Flow::advance : Flow::wait;
    case StepKind::at:
        // Measured from the first run_script_frame call or the latest @origin. A time already past
        // does not wait, so late steps do not push later ones further back.
        return now_ms() - r.start_mark_ms >= s.a ? Flow::advance : Flow::wait;
    case StepKind::origin:
        r.start_mark_ms = now_ms();
        log_message(LOG_INFO, "script", "line %d: @at times count from here", s.line);
        return Flow::advance;
    case StepKind::timeout:
        // Stays in force for the steps that follow; 0 turns off the limit for those that use the
        // default.
        r.default_timeout = s.count;
        return Flow::advance;
    case StepKind::log:
        log_text(LOG_INFO, "script", "script log step", s.text.c_str());
        // Scene marks: the profiler's label and the scene timing of the hitch log follow them.
        if (s.text.rfind("SCENE start ", 0) == 0) {
            set_profile_label(s.text.c_str() + 12);
            diag::scene_mark(s.text.c_str() + 12, true);
        } else if (s.text.rfind("SCENE end ", 0) == 0) {
            set_profile_label(nullptr);
            diag::scene_mark(s.text.c_str() + 10, false);
        }
        return Flow::advance;
    case StepKind::hash:
        // An unnamed checkpoint takes the step index as its name, which differs between the steps
        // of a script.
        add_checkpoint(s.text.empty() ? "hash" + std::to_string(r.pc) : s.text);
        return Flow::advance;
    case StepKind::shot: {
        std::string reason;
        const bool ok = tt_take_shot(s.text, &reason);
        // A failed shot ends the run only if require_shots is set; otherwise the script carries
        // on.
        if (ok || !x.h.require_shots) {
            r.shot_taken = true, r.last_shot_frame = x.frame;
            return Flow::advance;
        }
        return x.fail("@shot " + s.text + ": " + reason);
    }
    case StepKind::pass:
        // Holds the end of the run back until 3 frames after the last shot: with a shot on frame
        // 200, the run ends on 203.
        if (r.shot_taken && x.frame - r.last_shot_frame < 3) return Flow::wait;
        r.finished = true;
        end_run(0, "pass", "@pass at " + r.name + ":" + std::to_string(s.line));
        return Flow::stop;
    case StepKind::fail:
        return x.fail(s.text.empty() ? "@fail" : s.text);
    case StepKind::assert_:
        // Looked at once, on the frame the step is reached; an unreadable value fails like a wrong
        // one.
        if (check_condition(s, x.st, x.valid, text)) return Flow::advance;
        return x.fail("assertion failed: " + text);
    case StepKind::mashuntil: {
        // Lets go of the buttons on success as on timeout, since pressed would otherwise last into
        // later steps.
        if (x.valid && check_condition(s, x.st, x.valid, text)) return r.pressed = 0, Flow::advance;
        int64_t t = x.timeout();
        uint64_t d = x.elapsed();
        if (t >= 1 && int64_t(d) >= t) {
            r.pressed = 0;
            // Called for its text only: with an invalid state the test above stops at x.valid and
            // leaves text empty.
            check_condition(s, x.st, x.valid, text);
            return x.fail("timeout after " + std::to_string(t) +
                          " frames waiting for the @mashuntil condition (" + text + ")");
        }
        // With an interval of 10 the buttons are down on frames 0 to 3 and up on 4 to 9, then the
        // cycle repeats. The parser guarantees a count of at least 5.
        r.pressed = (d % uint64_t(s.count)) < 4 ? s.buttons : 0;
        return Flow::wait;
    }
    case StepKind::mash: {
        double now = now_ms();
        if (x.frame == r.step_start_frame && r.counter == 0)
            r.step_wall_ms = now, r.mash_next_ms = now, r.counter = 1; // counter 1: up, 2: down
        bool area = s.text == "area";
        if (x.valid && x.st.has_location && same_guid(area ? x.st.area : x.st.world, s.guid))
            return r.pressed = 0, Flow::advance;
        // This step runs on wall time, so its timeout is in ms and the frame default does not
        // apply; 0 means no limit.
        int64_t m = s.timeout >= 0 ? s.timeout : 600000;
        if (m != 0 && now - r.step_wall_ms >= double(m)) {
            r.pressed = 0;
            return x.fail("timeout waiting for " + s.text + " " + id_text(s, s.guid));
        }
        // With a period of 1000 the buttons go down at 0, up at 250 and down again at 1000. A
        // period under 250 cannot cut a press short, since the next one needs counter 1, which
        // only the release sets.
        if (r.counter == 1 && now >= r.mash_next_ms)
            r.pressed = s.buttons, r.counter = 2, r.mash_release_ms = now + 250,
            r.mash_next_ms = now + std::floor(s.a);
        else if (r.counter == 2 && now >= r.mash_release_ms)
            r.counter = 1, r.pressed = 0;
        return Flow::wait;
    }
    case StepKind::loaded:
        return run_loaded(x);
    case StepKind::rate:
        return set_game_step_rate(s.a), Flow::advance;
    case StepKind::warp:
        return run_warp(x);
    case StepKind::give:
        // Not repeated: unlike @grant, this fails on the spot when the player state cannot be
        // read.
        if (probe_give(uint32_t(s.a), uint32_t(s.b))) return Flow::advance;
        return x.fail("@give: the player state is not readable yet");
    case StepKind::grant:
        // Tried again on later frames until it succeeds or times out. Fractions of the amounts are
        // cut off by the casts.
        if (probe_grant(s.count, uint32_t(s.a), uint32_t(s.b))) {
            log_message(LOG_INFO, "tt", "grant %s: amount %d capacity %d", s.text.c_str(), int(s.a),
                        int(s.b));
            return Flow::advance;
        }
        if (x.timeout() >= 1 && int64_t(x.elapsed()) >= x.timeout())
            return x.fail("@grant: the player state is not available");
        return Flow::wait;
    case StepKind::call: {
        uint64_t result = 0;
        // On failure text holds the reason, which is reported only once the timeout is reached;
        // until then the call is tried again each frame.
        if (probe_call(x.ctx, uint64_t(s.count), s.text, result, text)) {
            log_message(LOG_INFO, "tt", "call main+0x%llx(%s) = 0x%llx", (unsigned long long)s.count,
                        s.text.c_str(), (unsigned long long)result);
            return Flow::advance;
        }
        if (x.timeout() >= 1 && int64_t(x.elapsed()) >= x.timeout()) return x.fail("@call: " + text);
        return Flow::wait;
    }
    case StepKind::objs:
        if (!probe_list_objects(s.text, join_path(x.h.out_dir, "objs.txt"), text))
            return x.fail("@objs: " + text);
        return Flow::advance;
    case StepKind::watch:
        if (s.text == "off") return probe_watch_off(), Flow::advance;
        if (!probe_watch_on(x.ctx, int(s.count)))
            return x.fail(
                "@watch: the player is not readable (not in a level, or not called from the game hook)");
        return Flow::advance;
    case StepKind::probe:
    case StepKind::rays: {
        const char* tag = s.kind == StepKind::probe ? "@probe: " : "@rays: ";
        if (!two_paths(s.text, a, b)) return x.fail(std::string(tag) + "expected <in-file> <out-file>");
        bool ok = s.kind == StepKind::probe ? probe_run_file(x.ctx, a, b, text)
                                            : probe_cast_rays(x.ctx, a, b, text);
        return ok ? Flow::advance : x.fail(tag + text);
    }
    case StepKind::peek:
        if (!two_paths(s.text, a, b)) return x.fail("@peek: expected <in-file> <out-file>");
        return peek_file(a, b, text) ? Flow::advance : x.fail("@peek: " + text);
    case StepKind::poke:
        return poke_file(s.text, text) ? Flow::advance : x.fail("@poke: " + text);
    }
    return Flow::advance;
}

// Reads complete new lines of the live file; returns once steps were appended, or false when
// the run ended meanwhile. The harness lock is let go across each pause, so that a run end
// from another thread (the wall-clock limit) is never held up by a waiting runner.
bool poll_live_file(uint64_t frame, const GameState& state, bool valid) {
    // The caller must hold h.lock, as the loop unlocks and relocks it.
    ScriptRunner& r = script_runner();
    TtHarness& h = tt_harness();
    bool idle_written = false;
    while (true) {
        // Checked on each pass, because the run may have been ended while the lock was free.
        if (h.ended) return false;
        std::string fresh;
        {
            std::ifstream in(r.live, std::ios::binary);
            if (in) {
                in.seekg(0, std::ios::end);
                auto size = uint64_t(std::max<std::streamoff>(0, in.tellg()));
                if (size > r.live_offset) {
                    in.seekg(std::streamoff(r.live_offset));
                    fresh.resize(size - r.live_offset);
                    in.read(fresh.data(), std::streamsize(fresh.size()));
                    fresh.resize(size_t(in.gcount()));
                }
            }
        }
        // Only text up to the last newline is taken. From "wait 3\npre" the first 7 bytes are used
        // and "pre" is read again later, so a half-written line is not parsed.
        size_t last_nl = fresh.rfind('\n');
        if (last_nl != std::string::npos) {
            std::string text = fresh.substr(0, last_nl + 1);
            // Moved on before parsing, so a faulty block is skipped and not read again.
            r.live_offset += text.size();
            int count = int(std::count(text.begin(), text.end(), '\n'));
            r.live_lines += count;
            std::vector<ScriptStep> added;
            std::string error;
            if (!parse_script(text, r.live, r.regions, added, error)) {
                log_message(LOG_ERROR, "tt", "live: %s (these %d lines are skipped)", error.c_str(), count);
                write_live_status(frame, state, valid, "parse error: " + error);
                continue;
            }
            if (!added.empty()) {
                // load_script looked only at the steps known at the start, so key steps arriving
                // live must set the flag here.
                for (const ScriptStep& s : added)
                    if (s.kind == StepKind::key || s.kind == StepKind::keydown || s.kind == StepKind::keyup)
                        r.has_key_steps = true;
                r.steps.insert(r.steps.end(), added.begin(), added.end());
                return true;
            }
        }
        if (!idle_written) {
            // The idle status is written once per wait, and tried again on the next pass if
            // writing failed.
            idle_written = write_live_status(frame, state, valid, "idle");
        }
        h.lock.unlock();
        platform::sleep_ns(10'000'000);
        h.lock.lock();
    }
}

// An address path: hex start, then "+N" additions and offset words that follow pointers.
bool resolve_path(std::istringstream& words, uint64_t& address) {
    for (std::string w; words >> w;) {
        // "+N" only adds. A word without '+' adds its offset, reads the 8-byte pointer there and
        // continues from it: "8 +0x10" follows the pointer at address + 8 and then adds 16.
        if (w[0] == '+') {
            char* end = nullptr;
            unsigned long long n = std::strtoull(w.c_str() + 1, &end, 0);
            if (*end || end == w.c_str() + 1) return false;
            address += n;
            continue;
        }
        char* end = nullptr;
        unsigned long long n = std::strtoull(w.c_str(), &end, 0);
        if (*end) return false;
        uint64_t value = 0;
        // A null pointer ends the path as a failure, since offsets from it would lead nowhere
        // useful.
        if (!read_guest_bytes(address + n, &value, 8) || value == 0) return false;
        address = value;
    }
    return true;
}

// Every page of the range is ours, committed and writable.
bool writable_host_range(uint64_t address, uint64_t size) {
    // Starts at the page that holds the first byte, so a short range across a page border has both
    // pages checked.
    for (uint64_t page = address & ~(platform::kPageSize - 1); page < address + size;
         page += platform::kPageSize) {
        platform::PageProt prot;
        platform::PageState state;
        if (!platform::vmem_page_prot(page, &prot, &state) || state != platform::PageState::committed)
            return false;
        if (prot != platform::PageProt::read_write && prot != platform::PageProt::exec_read_write)
            return false;
    }
    return true;
}

bool read_hex_start(std::istringstream& words, uint64_t& address) {
    std::string w;
    if (!(words >> w)) return false;
    char* end = nullptr;
    // The start is read as hex with or without 0x, while the offsets in resolve_path need the
    // prefix for hex.
    address = std::strtoull(w.c_str(), &end, 16);
    return !*end && end != w.c_str();
}

void write_step_hooks() {
    ScriptHooks hooks;
    hooks.run_frame = run_script_frame;
    hooks.scripted_pad = scripted_pad;
    set_script_hooks(hooks);
}

} // namespace

ScriptRunner& script_runner() {
    // Allocated once and not freed, so the runner remains usable while the process is shutting
    // down.
    static auto* r = new ScriptRunner();
    return *r;
}

// Starts a fresh run. regions is kept as a pointer and used again for live lines, so the table
// must outlive the run. On failure the hooks are not installed.
bool load_script(const std::string& path, const RegionTable* regions, std::string& error) {
    ScriptRunner& r = script_runner();
    // Clears the progress of an earlier run; the settings below are read after it because it would
    // wipe them.
    r = ScriptRunner();
    r.name = path;
    r.regions = regions;
    r.live = get_string("test", "live", "");
    r.warp_wait_loader = get_bool("test", "warp_wait_loader", true);
    r.warp_loader_max_ms = get_int("test", "warp_loader_max_ms", 30000);
    if (r.warp_loader_max_ms < 1) r.warp_loader_max_ms = 0;
    if (!load_script_file(path, regions, r.steps, error)) return false;
    for (const ScriptStep& s : r.steps)
        if (s.kind == StepKind::key || s.kind == StepKind::keydown || s.kind == StepKind::keyup)
            r.has_key_steps = true;
    TtHarness& h = tt_harness();
    // Live lines may bring key steps later, so a live file turns merging on from the start.
    h.merge_input = r.has_key_steps || !r.live.empty();
    h.steps_total = r.steps.size();
    write_step_hooks();
    return true;
}

// Combines the state left by the steps into one pad frame; it changes nothing in the runner.
PadFrame scripted_pad() {
    ScriptRunner& r = script_runner();
    PadFrame p;
    p.buttons = r.pressed | r.held;
    p.lx = r.lx, p.ly = r.ly, p.rx = r.rx, p.ry = r.ry;
    // The running timed stick replaces both axes of its side, while the other stick keeps its
    // lasting position.
    if (r.timed_active) (r.timed_side ? p.rx : p.lx) = r.timed_x, (r.timed_side ? p.ry : p.ly) = r.timed_y;
    p.mouse_dx = r.mouse_dx, p.mouse_dy = r.mouse_dy;
    return p;
}

// Compares one value with the step's target. text is set on every path, as the callers put it into
// failure messages.
bool check_condition(const ScriptStep& s, const GameState& st, bool valid, std::string& text) {
    if (s.field == CondField::area || s.field == CondField::world) {
        // An unreadable id gives false for != as well, so "area != ..." does not pass merely
        // because there is no state.
        if (!valid || !st.has_location) return text = "the id is not readable (no game state)", false;
        const uint8_t* have = s.field == CondField::area ? st.area : st.world;
        text = "have " + hex16(have) + ", want " + hex16(s.guid.data());
        bool equal = same_guid(have, s.guid);
        return s.op == CondOp::eq ? equal : !equal;
    }
    double have = 0;
    if (!condition_value(s, st, valid, have))
        return text = "the value is not readable (no game state)", false;
    char buf[96];
    std::snprintf(buf, sizeof buf, "have %.6g, want %.6g", have, s.a);
    text = buf;
    // == and != compare doubles without tolerance, so they suit whole numbers such as frame or
    // state better than positions.
    switch (s.op) {
    case CondOp::eq:
        return have == s.a;
    case CondOp::ne:
        return have != s.a;
    case CondOp::lt:
        return have < s.a;
    case CondOp::le:
        return have <= s.a;
    case CondOp::gt:
        return have > s.a;
    case CondOp::ge:
        return have >= s.a;
    }
    return false;
}

// Called once per frame with the current state. It keeps starting steps until one waits, so
// several instant steps take effect in the same frame.
void run_script_frame(uint64_t frame, const GameState& state, bool valid, GuestContext* ctx) {
    ScriptRunner& r = script_runner();
    TtHarness& h = tt_harness();
    if (r.finished) return;
    // Mouse motion is per frame, so it is cleared before the steps can set it again.
    r.mouse_dx = r.mouse_dy = 0;
    if (!r.live.empty()) {
        if (fs::exists(r.live + ".abort")) {
            std::error_code ec;
            // The file is removed so that one request drops the pending steps only once.
            fs::remove(r.live + ".abort", ec);
            log_message(LOG_WARN, "tt", "live: abort requested, dropping %zu pending steps",
                        r.steps.size() > r.pc ? r.steps.size() - r.pc - (r.started ? 1 : 0) : size_t(0));
            r.pc = r.steps.size();
            // Clears buttons, sticks and the state of the unfinished step, so the next live step
            // starts from a neutral pad.
            r.started = false, r.counter = 0, r.warping = false, r.held = r.pressed = 0;
            r.lx = r.ly = r.rx = r.ry = 0, r.timed_active = false;
        }
    }
    // Sets the zero point for @at on the first frame that runs, not when the script is loaded.
    if (r.start_mark_ms == 0) r.start_mark_ms = now_ms();
    for (int i = 0;; ++i) {
        if (i >= kGuard) {
            log_message(LOG_ERROR, "tt",
                        "script runner: more than 100000 steps without consuming a frame (a loop of "
                        "non-blocking steps?)");
            r.finished = true;
            end_run(6, "error", "runner guard tripped");
            return;
        }
        if (r.finished || h.ended) return;
        // Out of steps: a plain script passes here, while a live run waits for more lines.
        if (r.pc >= r.steps.size()) {
            if (r.live.empty()) {
                r.finished = true;
                end_run(0, "pass", "script finished");
                return;
            }
            if (!poll_live_file(frame, state, valid)) return;
            continue;
        }
        // Recorded once per step, so elapsed() and the first-frame tests in run_step stay correct
        // across frames.
        if (!r.started) r.started = true, r.step_start_frame = frame, r.counter = 0;
        const ScriptStep step = r.steps[r.pc]; // a copy: live lines may grow the list
        Frame x{r, h, step, frame, state, valid, ctx};
        Flow f = run_step(x);
        // A waiting step keeps pc, started and counter, so the next frame resumes it where it was.
        if (f != Flow::advance) return;
        ++r.pc;
        h.steps_done = r.pc;
        r.started = false;
        r.counter = 0;
    }
}

// Answers each request line with one output line, hex bytes or "-", so the two files match line by
// line. A request is a hex start, a decimal byte count and an optional path: "1000 4 +0x10" reads
// 4 bytes at 0x1010.
bool peek_file(const std::string& request, const std::string& answer, std::string& error) {
    std::ifstream in(request, std::ios::binary);
    if (!in) return error = "cannot read " + request, false;
    std::FILE* out = std::fopen(answer.c_str(), "wb");
    if (!out) return error = "cannot write " + answer, false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        uint64_t address = 0;
        std::string count_word;
        bool ok = read_hex_start(words, address) && bool(words >> count_word);
        char* end = nullptr;
        unsigned long long count = ok ? std::strtoull(count_word.c_str(), &end, 10) : 0;
        // The order protects end, which is null when ok is already false.
        ok = ok && !*end && count >= 1 && count <= 4096 && resolve_path(words, address);
        std::vector<uint8_t> bytes(ok ? count : 0);
        ok = ok && read_guest_bytes(address, bytes.data(), count);
        if (!ok) {
            std::fputs("-\n", out);
            continue;
        }
        std::string hex;
        char two[3];
        for (uint8_t b : bytes)
            std::snprintf(two, sizeof two, "%02x", b), hex += two;
        hex += '\n';
        std::fputs(hex.c_str(), out);
    }
    // Buffered output may reach the disk only here, so a failed close counts as a failed write.
    if (std::fclose(out) != 0) return error = "cannot write " + answer, false;
    return true;
}

// Writes only when the whole target is readable and writable host memory; the write goes
// through the host-write window so the write watch counts it as the runtime's own.
bool poke_file(const std::string& request, std::string& error) {
    // Each line is an address path, a colon and hex bytes: "1000 +8: 0a ff" writes two bytes at
    // 0x1008. Lines that cannot be parsed or written are passed over; only an unreadable request
    // file gives an error.
    std::ifstream in(request, std::ios::binary);
    if (!in) return error = "cannot read " + request, false;
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream words(line.substr(0, colon));
        uint64_t address = 0;
        if (!read_hex_start(words, address) || !resolve_path(words, address)) continue;
        std::vector<uint8_t> bytes;
        const std::string data = line.substr(colon + 1);
        auto digit = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        // Non-hex characters separate bytes. A digit followed by one is a byte of its own, so "1
        // 20" gives 01 and 20.
        for (size_t i = 0; i + 1 < data.size();) {
            int hi = digit(data[i]);
            if (hi < 0) {
                ++i;
                continue;
            }
            int lo = digit(data[i + 1]);
            bytes.push_back(uint8_t(lo < 0 ? hi : hi * 16 + lo));
            i += 2;
        }
        if (bytes.empty()) continue;
        std::vector<uint8_t> probe(bytes.size());
        if (!read_guest_bytes(address, probe.data(), probe.size())) continue; // every target byte mapped
        if (!writable_host_range(address, bytes.size())) continue;
        // The scope object must live through the memcpy, as it marks the write as the runtime's
        // own.
        mem::HostWriteScope scope(address, bytes.size());
        std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
    }
    return true;
}

// Writes one line of JSON next to the live file, for whoever feeds it. A false return tells
// poll_live_file to try again.
bool write_live_status(uint64_t frame, const GameState& s, bool valid, const std::string& note_in) {
    ScriptRunner& r = script_runner();
    std::string note = note_in;
    // Quotes, backslashes and control characters would break the JSON string, so they become
    // spaces.
    for (char& c : note)
        if ((unsigned char)c < 0x20 || c == '"' || c == '\\') c = ' ';
    std::string world = s.has_location ? format_guid(Guid(std::to_array(s.world))) : "";
    std::string area = s.has_location ? format_guid(Guid(std::to_array(s.area))) : "";
    char line[1024];
    std::snprintf(
        line, sizeof line,
        "{\"lines\":%d,\"frame\":%llu,\"valid\":%d,\"world\":\"%s\",\"area\":\"%s\",\"igt\":%.3f,\"hp\":%.1f,"
        "\"pos\":[%.3f,%.3f,%.3f],\"vel\":[%.3f,%.3f,%.3f],\"yaw\":%.4f,\"pitch\":%.4f,\"state\":%u,\"cam\":%"
        "d,"
        "\"move\":%d,\"lock\":%d,\"weapon\":%d,\"equip\":%d,\"ammo\":%d,\"note\":\"%s\"}\n",
        r.live_lines, (unsigned long long)frame, valid ? 1 : 0, world.c_str(), area.c_str(), s.igt,
        double(s.hp), double(s.pos[0]), double(s.pos[1]), double(s.pos[2]), double(s.vel[0]),
        double(s.vel[1]), double(s.vel[2]), double(s.yaw), double(s.pitch), s.state, s.cam, s.movement_mode,
        s.lock_on_mode, s.weapon, s.equipment_mode, s.ammo, note.c_str());
    std::string tmp = r.live + ".status.tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fputs(line, f) >= 0;
    // fclose comes first in the expression, so the file is closed even when writing failed.
    ok = std::fclose(f) == 0 && ok;
    std::error_code ec;
    // Renaming a finished temporary file means that a reader does not meet a half-written status.
    if (ok) fs::rename(tmp, r.live + ".status", ec);
    return ok && !ec;
}

} // namespace zelk::tt
