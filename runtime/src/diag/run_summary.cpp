// The end-of-run summary. The run-state description holds the SVC summary line so far; the
// other diagnostics join it as they land.
#include "diag/run_summary.h"

#include "core/log.h"
#include "kernel/starvation_guard.h"
#include "kernel/wait_reports.h"

#include <mutex>
#include <utility>
#include <vector>

namespace zelk {

RuntimeStartState& runtime_start_state() {
    static RuntimeStartState* state = new RuntimeStartState();
    return *state;
}

namespace {

// What the rooms above the diagnostics add to the run state and to the end of a run.
struct RunParts {
    std::mutex mutex;
    std::vector<std::pair<const char*, std::string (*)()>> lines;
    std::vector<void (*)()> end_steps;
};
RunParts& run_parts() {
    static RunParts* parts = new RunParts(); // never destroyed: read at the very end of a run
    return *parts;
}

} // namespace

void add_run_state_line(const char* label, std::string (*line)()) {
    RunParts& p = run_parts();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.lines.emplace_back(label, line);
}

void add_run_end_step(void (*step)()) {
    RunParts& p = run_parts();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.end_steps.push_back(step);
}

std::string describe_run_state() {
    std::string text = kernel::svc_summary();
    RunParts& p = run_parts();
    std::lock_guard<std::mutex> lock(p.mutex);
    for (const auto& [label, line] : p.lines) text += std::string("\n") + label + ": " + line() + "\n";
    return text;
}

void finish_runtime() {
    RuntimeStartState& state = runtime_start_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.started) return;
    std::string text = describe_run_state();
    log_message(LOG_INFO, "runtime", "end-of-run summary:\n%s", text.c_str());
    std::vector<void (*)()> steps;
    {
        RunParts& p = run_parts();
        std::lock_guard<std::mutex> parts_lock(p.mutex);
        steps = p.end_steps;
    }
    for (auto step : steps) step();
    kernel::stop_starvation_guard();
    flush_log_now();
    state.started = false;
}

void write_profile_counters() {
    static std::once_flag once;
    std::call_once(once, [] {});
    flush_log_now();
}

} // namespace zelk
