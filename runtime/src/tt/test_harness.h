#pragma once
// The deterministic test harness: input recordings, scripts, checkpoints and result files.
// A deterministic run is announced through core's run mode (core/run_mode.h).
namespace zelk::tt {

// Reads [test] and starts the harness when configured (tt_configure).
void start_test_harness();

} // namespace zelk::tt
