#pragma once
// The pipeline pre-build mode that the launcher runs ("--build-pipelines").
namespace zelk::nvn {

// Never returns: ends the process with 0 (done), 5 (stopped) or 1 (error).
[[noreturn]] void build_pipelines_mode();

} // namespace zelk::nvn
