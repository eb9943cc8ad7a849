#pragma once
// The pipeline pre-build mode that the launcher runs ("--build-pipelines").
namespace zelk::nvn {

// Runs the pre-build and returns the run's exit code: 0 (done), 5 (stopped) or 1 (error).
// The caller shuts the runtime down and ends the process with it.
int build_pipelines_mode();

} // namespace zelk::nvn
