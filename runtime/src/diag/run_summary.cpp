// The end-of-run summary. The run-state description holds the SVC summary line so far; the
// other diagnostics join it as they land.
#include "diag/run_summary.h"

#include "core/log.h"
#include "diag/fault_watch.h"
#include "diag/frame_trace.h"
#include "diag/hitch_log.h"
#include "diag/memory_watch.h"
#include "diag/sampling_profiler.h"
#include "diag/soak_sampler.h"
#include "diag/watchdog.h"
#include "guest/hle_thunks.h"
#include "guest/hook_registry.h"
#include "guest/lifted_functions.h"
#include "guest/lifted_module.h"
#include "ipc/service_registry.h"
#include "kernel/handle_table.h"
#include "kernel/kthread.h"
#include "kernel/starvation_guard.h"
#include "kernel/wait_reports.h"

#include <mutex>
#include <utility>
#include <vector>

namespace zelk {

// Allocated once and never deleted, so the mutex is still usable while static objects are being
// destroyed.
RuntimeStartState& runtime_start_state() {
    static RuntimeStartState* state = new RuntimeStartState();
    return *state;
}

namespace {

// What the rooms above the diagnostics add to the run state and to the end of a run.
struct RunParts {
    // Guards both vectors; the add functions may be called from different threads.
    std::mutex mutex;
    std::vector<std::pair<const char*, std::string (*)()>> lines;
    std::vector<void (*)()> end_steps;
};
RunParts& run_parts() {
    static RunParts* parts = new RunParts(); // never destroyed: read at the very end of a run
    return *parts;
}

} // namespace

// Only the label pointer is stored, so the text must outlive the run, as a string literal does.
// Adding the same line twice prints it twice.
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

// Builds the text from live counters each time it is called and changes none of them, so it can
// also be used in the middle of a run.
std::string describe_run_state() {
    std::string text = kernel::svc_summary() + "\n";
    const std::vector<ipc::ServiceStats> services = ipc::snapshot_service_stats();
    uint64_t requests = 0;
    for (const ipc::ServiceStats& s : services)
        requests += s.requests;
    if (requests == 0) text += "ipc: no service requests\n";
    for (const ipc::ServiceStats& s : services) {
        // A service with no requests and no unhandled entries is left out, which keeps the summary
        // to what the game touched.
        if (s.requests == 0 && s.unhandled.empty()) continue;
        uint64_t unhandled = 0;
        for (const auto& [id, calls] : s.unhandled)
            unhandled += calls;
        text += "ipc: " + s.name + " " + std::to_string(s.requests) + " requests, " +
                std::to_string(unhandled) + " unhandled" + (s.is_stub ? " (stub)" : "") + "\n";
    }
    {
        RunParts& p = run_parts();
        // The line functions run with this mutex held, so they must not call add_run_state_line,
        // add_run_end_step or describe_run_state, which lock it again.
        std::lock_guard<std::mutex> lock(p.mutex);
        for (const auto& [label, line] : p.lines)
            text += std::string(label) + ": " + line() + "\n";
    }
    // Logging stubs are registrations without a host function: the game reached something
    // nobody implemented.
    uint64_t stubs = 0, called_stubs = 0;
    const std::vector<HleSummaryRow> hle = hle_summary();
    for (const HleSummaryRow& row : hle) {
        // Rows with a host function count only towards the total. Of 10 rows with 7 callbacks, 3
        // are stubs, and each of those that was called gets its own line.
        if (row.has_callback) continue;
        ++stubs;
        if (row.calls == 0) continue;
        ++called_stubs;
        text += "hle stub called " + std::to_string(row.calls) + "x: " + row.name + "\n";
    }
    text += "hle: " + std::to_string(hle.size()) + " thunks, " + std::to_string(stubs) + " logging stubs (" +
            std::to_string(called_stubs) + " called)\n";
    text += "lifted modules: " + std::to_string(registered_module_count()) +
            ", imports through the registry: 0, site hooks: " + std::to_string(hook_count()) +
            " (calls: inline 0, mid 0, entry 0)\n";
    text +=
        "c++ exceptions: 0 raised, 0 resumed, 0 caught, 0 cleanup landings, 0 uncaught, 0 frames walked\n";
    text += "lifted functions: " + std::to_string(lifted_functions_registered()) +
            ", modules: " + std::to_string(registered_module_count()) +
            ", live threads: " + std::to_string(kernel::live_guest_threads()) +
            ", handles open: " + std::to_string(kernel::live_handles()) + "\n";
    return text;
}

// Holds the start mutex to the end, so a start that takes the same mutex cannot overlap the
// shutdown. A second call finds started cleared and returns. End steps must not call this
// function.
void finish_runtime() {
    RuntimeStartState& state = runtime_start_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.started) return;
    // Taken before anything is stopped, so the thread and handle counts are still those of the
    // run.
    std::string text = describe_run_state();
    log_lines(LOG_INFO, "runtime", "end-of-run summary:", "end-of-run summary:", text);
    std::vector<void (*)()> steps;
    {
        RunParts& p = run_parts();
        std::lock_guard<std::mutex> parts_lock(p.mutex);
        // Copied so that the steps run without the parts mutex and may use the add functions
        // themselves. A step added meanwhile is not part of this pass.
        steps = p.end_steps;
    }
    for (auto step : steps)
        step();
    stop_profiler();
    diag::stop_frame_trace();
    diag::stop_fault_watch();
    diag::stop_soak_sampler();
    diag::stop_hitch_log();
    stop_watchdog();
    kernel::stop_starvation_guard();
    stop_memory_limit_watch(); // a joinable thread left for static destruction would end the process
    // Comes after the stops so that whatever they logged is flushed too.
    flush_log_now();
    state.started = false;
}

#if defined(__GNUC__) && !defined(_WIN32)
// Provided by the profiling run time of a -fprofile-instr-generate build; null otherwise.
extern "C" int __llvm_profile_write_file(void) __attribute__((weak));
#define QORN_PROFILE_WRITER __llvm_profile_write_file
#else
#define QORN_PROFILE_WRITER nullptr
#endif

void write_profile_counters() {
    static std::once_flag once;
    // Later calls skip the write, and a call made at the same time waits for the first to finish;
    // both still flush the log below.
    std::call_once(once, [] {
        int (*writer)(void) = QORN_PROFILE_WRITER;
        // A null writer means the build has no counters, and nothing is logged about it.
        if (!writer) return;
        if (const int r = writer())
            log_message(LOG_WARN, "pgo", "profile counters could not be written (error %d)", r);
        else
            log_message(LOG_INFO, "pgo",
                        "profile counters written (LLVM_PROFILE_FILE, default default.profraw in the working "
                        "folder)");
    });
    flush_log_now();
}

} // namespace zelk
