// The end-of-run summary. The run-state description is an empty stage until the diagnostics
// land; the summary itself and its locking are in place.
#include "diag/run_summary.h"

#include "core/log.h"
#include "core/startup.h"
#include "kernel/starvation_guard.h"

#include <mutex>

namespace zelk {

std::string describe_run_state() { return "(run state: not described yet)"; }

void finish_runtime() {
    RuntimeStartState& state = runtime_start_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.started) return;
    std::string text = describe_run_state();
    log_message(LOG_INFO, "runtime", "end-of-run summary:\n%s", text.c_str());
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
