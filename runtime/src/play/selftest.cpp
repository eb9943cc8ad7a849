/*
 * Plays a scripted self-test against the live window, at most one step per call of selftest_step.
 * Each step's verb is looked up in kVerbs, and its handler acts through SDL events, the platform
 * layer or the self-test host. Handlers set wait_frames to let a change settle before the next
 * step checks it. A failed check ends the process with code 1 through selftest_fail, and the pass
 * step ends it with code 0.
 */
#include "play/selftest.h"

#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "play/host_interfaces.h"
#include "play/platform_layer.h"
#include "play/process_end.h"
#include "tt/selftest_script.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

namespace zelk::play {
namespace {

using tt::SelfTestRun;
using tt::SelfTestStep;

struct Verb {
    const char* name;
    void (*run)(SelfTestRun& run, const SelfTestStep& step);
};

// Needs both numbers: "1280x720" passes, "1280x" does not. Text after the second number is
// ignored.
bool parse_size(const std::string& text, int& w, int& h) {
    return std::sscanf(text.c_str(), "%dx%d", &w, &h) == 2;
}

// With 3, the next three calls only count down and the fourth runs the next step. Text that is no
// number gives 0, so there is no wait.
void verb_wait(SelfTestRun& run, const SelfTestStep& step) {
    run.wait_frames = static_cast<int32_t>(std::strtol(step.first.c_str(), nullptr, 10));
}

void verb_size(SelfTestRun& run, const SelfTestStep& step) {
    int w = 0, h = 0;
    // selftest_fail never returns, so the handlers go on without an else.
    if (!parse_size(step.first, w, h)) selftest_fail("bad size '" + step.first + "'");
    set_window_size(w, h);
    run.wait_frames = 5;
}

void verb_mode(SelfTestRun& run, const SelfTestStep& step) {
    // Words other than "borderless" and "exclusive" select windowed mode.
    int mode = step.first == "borderless" ? kBorderless : step.first == "exclusive" ? kExclusive : kWindowed;
    if (!set_fullscreen(mode, 0, 0, 0)) selftest_fail("set_fullscreen(" + step.first + ") failed");
    run.wait_frames = 5;
}

// Sends the full chord in the order a keyboard would. Each event carries the modifier itself,
// because pushed events do not update SDL's own modifier state.
void verb_altenter(SelfTestRun& run, const SelfTestStep&) {
    inject_key(SDL_SCANCODE_LALT, true, KMOD_LALT);
    inject_key(SDL_SCANCODE_RETURN, true, KMOD_LALT);
    inject_key(SDL_SCANCODE_RETURN, false, KMOD_LALT);
    inject_key(SDL_SCANCODE_LALT, false, 0);
    run.wait_frames = 8;
}

void verb_key(SelfTestRun&, const SelfTestStep& step) {
    SDL_Scancode sc = SDL_GetScancodeFromName(step.first.c_str());
    if (sc == SDL_SCANCODE_UNKNOWN) selftest_fail("unknown key '" + step.first + "'");
    // Only "down" presses; other words release, so a full key stroke takes two steps. No wait is
    // set, and the next step follows on the next call.
    inject_key(sc, step.second == "down", 0);
}

void verb_close(SelfTestRun& run, const SelfTestStep&) {
    SDL_Event e{};
    e.type = SDL_QUIT;
    e.quit.timestamp = SDL_GetTicks();
    SDL_PushEvent(&e);
    run.wait_frames = 600;
    // run.next already points past this step. If close was the last one, a failing step is added,
    // so a process still alive after 600 frames is reported instead of idling.
    if (run.next >= run.steps.size()) run.steps.push_back({"fail_close", "", ""});
}

void verb_fail_close(SelfTestRun&, const SelfTestStep&) {
    selftest_fail("the window close did not end the process");
}

// The frame limiter's target and statistics are not kept in this build.
void verb_no_limiter(SelfTestRun&, const SelfTestStep& step) {
    selftest_fail("'" + step.verb +
                  "' needs the frame limiter's target and statistics, which this build does not keep");
}

void verb_set(SelfTestRun& run, const SelfTestStep& step) {
    // Joins the two arguments again with their colon, so a value may contain one: "a=b" and "c"
    // become "a=b:c", split at the first '=' into "a" and "b:c".
    std::string text = step.first + (step.second.empty() ? "" : ":" + step.second);
    size_t eq = text.find('=');
    if (eq == std::string::npos || !selftest_host().set_option(text.substr(0, eq), text.substr(eq + 1)))
        selftest_fail("bad setting '" + text + "'");
    run.wait_frames = 30;
}

void verb_expect_mode(SelfTestRun&, const SelfTestStep& step) {
    std::string mode = window_mode_name(current_window_mode());
    if (mode != step.first) selftest_fail("window mode is " + mode + ", expected " + step.first);
}

void verb_expect_size(SelfTestRun&, const SelfTestStep& step) {
    int w = 0, h = 0, pw = 0, ph = 0;
    if (!parse_size(step.first, w, h)) selftest_fail("bad size '" + step.first + "'");
    window_pixel_size(&pw, &ph);
    // Compares pixels, which differ from window units on a display with a density other than 1.
    if (pw != w || ph != h)
        selftest_fail("window size is " + std::to_string(pw) + "x" + std::to_string(ph) + ", expected " +
                      step.first);
}

void verb_expect_present(SelfTestRun&, const SelfTestStep& step) {
    std::string mode = selftest_host().present_mode();
    if (mode != step.first) selftest_fail("present mode is '" + mode + "', expected " + step.first);
}

void verb_expect_ini(SelfTestRun&, const SelfTestStep& step) {
    std::string want = step.first + (step.second.empty() ? "" : ":" + step.second);
    // A plain substring search over the whole file, so the expected text must be specific enough
    // not to match another entry.
    if (selftest_host().settings_file_text().find(want) == std::string::npos)
        selftest_fail("the settings file does not contain '" + step.first + "'");
}

void verb_pass(SelfTestRun&, const SelfTestStep&) {
    selftest_finish();
}

void verb_report(SelfTestRun&, const SelfTestStep& step) {
    int w = 0, h = 0;
    window_pixel_size(&w, &h);
    log_message(
        LOG_INFO, "play",
        "selftest: report %s: mode %s, pixels %dx%d, focused %d, minimised %d, display %.1f Hz, frames %llu",
        step.first.c_str(), window_mode_name(current_window_mode()), w, h, window_focused() ? 1 : 0,
        window_minimized() ? 1 : 0, double(display_refresh_rate()),
        static_cast<unsigned long long>(nvn::present_count()));
}

// The waiting happens in selftest_step before the step is taken; by the time this runs the gate is
// open.
void verb_gate(SelfTestRun&, const SelfTestStep&) {}

// Names are matched exactly, and a new verb needs a row here.
constexpr Verb kVerbs[] = {
    {"wait", verb_wait},
    {"size", verb_size},
    {"mode", verb_mode},
    {"altenter", verb_altenter},
    {"key", verb_key},
    {"close", verb_close},
    {"fail_close", verb_fail_close},
    {"cap", verb_no_limiter},
    {"measure", verb_no_limiter},
    {"expect_fps", verb_no_limiter},
    {"expect_late", verb_no_limiter},
    {"expect_cap", verb_no_limiter},
    {"set", verb_set},
    {"expect_mode", verb_expect_mode},
    {"expect_size", verb_expect_size},
    {"expect_present", verb_expect_present},
    {"expect_ini", verb_expect_ini},
    {"pass", verb_pass},
    {"report", verb_report},
    {"gate", verb_gate},
};

} // namespace

// Looks only at steps not yet started, not at frames still to wait.
bool selftest_steps_remain() {
    const SelfTestRun& run = tt::selftest_run();
    return run.next < run.steps.size();
}

void selftest_fail(const std::string& text) {
    log_message(LOG_ERROR, "play", "selftest FAIL: %s", text.c_str());
    end_process(1, "fail", "selftest: " + text);
}

// Running out of steps does not lead here; a script reports success through its pass step.
void selftest_finish() {
    log_message(LOG_INFO, "play", "selftest PASS%s%s", "", "");
    end_process(0, "pass", "selftest: done");
}

void inject_key(int scancode, bool down, uint16_t modifiers) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.timestamp = SDL_GetTicks();
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = static_cast<SDL_Scancode>(scancode);
    // The key symbol follows the current keyboard layout, so handlers that look at either scancode
    // or symbol see a matching pair.
    e.key.keysym.sym = SDL_GetKeyFromScancode(static_cast<SDL_Scancode>(scancode));
    e.key.keysym.mod = modifiers;
    SDL_PushEvent(&e);
}

void selftest_step(nvn::Renderer* renderer, FrameLimiter* limiter) {
    (void)renderer;
    (void)limiter;
    SelfTestRun& run = tt::selftest_run();
    if (run.wait_frames > 0) {
        --run.wait_frames;
        return;
    }
    if (run.next >= run.steps.size()) return;
    // A copy, since verb_close may append to run.steps while its handler still holds the step, and
    // growing the list can move its elements.
    SelfTestStep step = run.steps[run.next];
    if (step.verb == "gate") {
        std::string gate = "selftest_" + step.first;
        std::error_code ec;
        // The step is not advanced, so each call looks again until something creates the file,
        // "selftest_go" for "gate go" in the working directory. Removing it makes one file open
        // one gate.
        if (!std::filesystem::exists(gate, ec)) return;
        std::filesystem::remove(gate, ec);
    }
    log_message(LOG_INFO, "play", "selftest: step %zu: %s %s %s", size_t(run.next), step.verb.c_str(),
                step.first.c_str(), step.second.c_str());
    // Advanced before the handler runs, because verb_close relies on it to tell whether more steps
    // follow.
    ++run.next;
    for (const Verb& v : kVerbs)
        if (step.verb == v.name) return v.run(run, step);
}

} // namespace zelk::play
