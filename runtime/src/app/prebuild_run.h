#pragma once
// The pipeline pre-build run of the start-up: the mode, then its own shut-down steps.
namespace zelk {

// Never returns: ends the process with the mode's exit code (0 done, 5 stopped, 1 error).
[[noreturn]] void run_pipeline_prebuild();

} // namespace zelk
