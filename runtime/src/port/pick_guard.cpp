/*
 * Runs a small state machine that holds a list's input back until a prompt, the processes made
 * after it and the report window are gone or have timed out. prompt_started arms it and repeated
 * step calls move it on, from PromptExpected to PromptUp, through StepsAfterPrompt when new
 * processes appeared, and then to report_check, which lifts the guard or enters WaitingForReport.
 * Times are nanoseconds passed in by the caller, and since_ marks the start of the current timed
 * wait.
 */
#include "port/pick_guard.h"

#include "core/log.h"

#include <algorithm>
#include <cstdarg>

namespace zelk::port {
namespace {

constexpr const char* kCat = "qorn.optmenu";
constexpr int kSharedLineCap = 32;

long long whole_seconds(uint64_t ns) {
    return static_cast<long long>(ns / 1000000000ull);
}

} // namespace

// Assigning a fresh object also resets the shared line count and the logged flags, so each new
// list can log its one-time lines again.
void PickGuard::open(uint64_t report_window_now) {
    *this = PickGuard{};
    report_at_open_ = report_window_now;
}

void PickGuard::prompt_started(uint64_t now) {
    state_ = PromptExpected;
    since_ = now;
    b_ignored_ = 0;
    closed_report_ = false;
}

bool PickGuard::over(const std::vector<uint64_t>& now, uint64_t process) const {
    return std::find(now.begin(), now.end(), process) != now.end();
}

void PickGuard::log_shared(const char* format, ...) {
    if (shared_lines_ >= kSharedLineCap) return;
    ++shared_lines_;
    va_list args;
    va_start(args, format);
    log_message_v(LOG_INFO, kCat, format, args);
    va_end(args);
}

void PickGuard::lift(const PickGuardView& view) {
    state_ = Idle;
    if (view.lift_input) view.lift_input();
    if (!logged_lift_) {
        logged_lift_ = true;
        log_message(LOG_INFO, kCat,
                    "pick list: the prompt over the list is gone: the list reads the directions again");
    }
}

void PickGuard::report_check(const PickGuardView& view, uint64_t now) {
    if (view.report_window && view.report_window() != 0) {
        // Restarting since_ makes the close and give-up limits count from here, not from the start
        // of the prompt.
        state_ = WaitingForReport;
        since_ = now;
        closed_report_ = false;
        if (!logged_waits_) {
            logged_waits_ = true;
            log_message(
                LOG_INFO, kCat,
                "pick list: the prompt is gone but its report window is still up: the list waits for it");
        }
        return;
    }
    lift(view);
}

bool PickGuard::step(const PickGuardView& view, uint64_t now) {
    // A time before since_ counts as zero, because the unsigned subtraction would wrap to a huge
    // value and end the wait at once.
    const uint64_t elapsed = now > since_ ? now - since_ : 0;
    switch (state_) {
    case Idle:
        break;
    case PromptExpected: {
        std::vector<uint64_t> procs = view.processes ? view.processes() : std::vector<uint64_t>{};
        if (procs.size() > kGuardMaxProcesses) procs.resize(kGuardMaxProcesses);
        if (procs.empty()) {
            if (elapsed > kGuardNoProcessNs) report_check(view, now);
        } else {
            // The first process is taken as the prompt. The whole list is kept so that processes
            // already there are not mistaken later for steps made after it.
            remembered_ = procs;
            first_ = procs.front();
            state_ = PromptUp;
        }
        break;
    }
    case PromptUp: {
        std::vector<uint64_t> procs = view.processes ? view.processes() : std::vector<uint64_t>{};
        if (procs.size() > kGuardMaxProcesses) procs.resize(kGuardMaxProcesses);
        // No time limit applies here: the guard holds for as long as that first process is listed.
        if (over(procs, first_)) break;
        made_after_.clear();
        // With A and B remembered and B and C listed now, A was the prompt, B was there before it,
        // and only C is waited for.
        for (uint64_t p : procs)
            if (!over(remembered_, p)) made_after_.push_back(p);
        const bool report = view.report_window && view.report_window() != 0;
        log_shared("pick list: the prompt is gone; over the list: %d process(es), %d made after the prompt; "
                   "report window %s",
                   static_cast<int>(procs.size()), static_cast<int>(made_after_.size()),
                   report ? "up" : "none");
        if (!made_after_.empty()) {
            state_ = StepsAfterPrompt;
            since_ = now;
            break;
        }
        report_check(view, now);
        if (!procs.empty() && state_ == Idle && !logged_stay_) {
            logged_stay_ = true;
            log_message(LOG_INFO, kCat,
                        "pick list: the prompt is gone and %d other process(es) stay over the list: the list "
                        "takes A and B again",
                        static_cast<int>(procs.size()));
        }
        break;
    }
    case WaitingForReport: {
        // The 8 s limit is tested before the 5 s one, since a time past 8 s passes both. At 6 s
        // the window is asked to close, once; at 9 s the guard lifts even if it is still up.
        const uint64_t window = view.report_window ? view.report_window() : 0;
        if (window == 0) {
            lift(view);
        } else if (elapsed > kGuardGiveUpReportNs) {
            lift(view);
            log_message(LOG_WARN, kCat,
                        "pick list: a report window (0x%llx) stayed up %lld s after its prompt and did not "
                        "close: the list takes A and B again",
                        static_cast<unsigned long long>(window), whole_seconds(kGuardGiveUpReportNs));
        } else if (elapsed > kGuardCloseReportNs && !closed_report_) {
            closed_report_ = true;
            if (!logged_closing_) {
                logged_closing_ = true;
                log_message(LOG_INFO, kCat,
                            "pick list: a report window is still up %lld s after its prompt: closing it",
                            whole_seconds(kGuardCloseReportNs));
            }
            if (view.close_report_window) view.close_report_window(window);
        }
        break;
    }
    case StepsAfterPrompt: {
        std::vector<uint64_t> procs = view.processes ? view.processes() : std::vector<uint64_t>{};
        const bool gone =
            std::none_of(made_after_.begin(), made_after_.end(), [&](uint64_t p) { return over(procs, p); });
        if (gone || elapsed > kGuardAfterStepsNs) {
            log_shared("pick list: the step(s) after the prompt %s after %lld ms",
                       gone ? "are gone" : "are still up, the guard lifts",
                       static_cast<long long>(elapsed / 1000000ull));
            report_check(view, now);
        }
        break;
    }
    }
    // One place clears the prompt's data for each case above that ends in Idle, since lift itself
    // only changes the state.
    if (state_ == Idle) {
        b_ignored_ = 0;
        remembered_.clear();
        made_after_.clear();
        first_ = 0;
    }
    return state_ != Idle;
}

bool PickGuard::ignore_b() {
    if (!logged_b_) {
        logged_b_ = true;
        log_message(LOG_INFO, kCat, "pick list: B reached the list under a prompt: ignored, the list stays");
    }
    // Presses one to three return true; the fourth ends the guard and returns false.
    // prompt_started sets the count back to zero.
    if (b_ignored_ < kGuardIgnoredBPresses) {
        ++b_ignored_;
        return true;
    }
    state_ = Idle;
    b_ignored_ = 0;
    remembered_.clear();
    made_after_.clear();
    return false;
}

bool PickGuard::report_refuses_a(uint64_t window, uint64_t now) {
    if (window == 0) return false;
    // The clock starts at the first A refused for a window and restarts only for a different
    // window, so repeated presses do not extend it. From 10 s on, A is accepted with the same
    // window still up.
    if (window != refusing_window_) {
        refusing_window_ = window;
        refusing_since_ = now;
    }
    if (now - refusing_since_ > kReportRefusesANs) return false;
    if (!logged_refused_) {
        logged_refused_ = true;
        log_message(LOG_INFO, kCat,
                    "pick list: A on a row while a report window is still up: refused until it is gone");
    }
    return true;
}

} // namespace zelk::port
