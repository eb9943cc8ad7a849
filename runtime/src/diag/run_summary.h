#pragma once
// The end of a run: the run-state description and the end-of-run summary.
#include <mutex>
#include <string>

namespace zelk {

// Shared by start_runtime and finish_runtime: the start mutex and the runtime-started flag.
struct RuntimeStartState {
    std::mutex mutex;
    bool started = false;
};
RuntimeStartState& runtime_start_state();

// Rooms above the diagnostics add a "<label>: <line>" part to the run-state description, and a
// step that runs at the end of a run, after the summary is logged (in the order added).
void add_run_state_line(const char* label, std::string (*line)());
void add_run_end_step(void (*step)());

// A multi-line description of the run (kernel, audio, HLE, modules, threads, system calls).
std::string describe_run_state();
// Under the start mutex, while the runtime is started: logs "end-of-run summary:" followed by
// the description, one log line per line of it (never joined, never cut as a whole), stops the
// report threads, flushes the log and clears the started flag.
void finish_runtime();
// Once per process: the profile counters when the build has a writer; flushes the log.
void write_profile_counters();

} // namespace zelk
