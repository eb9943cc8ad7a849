// The end-of-run summary. The run-state description holds the SVC summary line so far; the
// other diagnostics join it as they land.
#include "diag/run_summary.h"

#include "audio/audio_sink.h"
#include "core/log.h"
#include "core/startup.h"
#include "kernel/starvation_guard.h"
#include "kernel/wait_reports.h"

#include <mutex>

namespace zelk {

std::string describe_run_state() {
    return kernel::svc_summary() + "\naudio: " + audio::current_sink_stats_line() + "\n";
}

void finish_runtime() {
    RuntimeStartState& state = runtime_start_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.started) return;
    std::string text = describe_run_state();
    log_message(LOG_INFO, "runtime", "end-of-run summary:\n%s", text.c_str());
    audio::shut_down_host_audio();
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
