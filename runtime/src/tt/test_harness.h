#pragma once
// The deterministic test harness: input recordings, scripts, checkpoints and result files.
namespace zelk::tt {

// Reads [test] and starts the harness when configured.
void start_test_harness();
// Whether a deterministic harness run is active (the guest clock then runs on virtual ticks).
bool tt_deterministic();

} // namespace zelk::tt

namespace zelk {
using tt::tt_deterministic;
}
