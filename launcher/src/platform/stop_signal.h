// Ending the windowless launcher from outside (Ctrl+C, a terminate request).
#pragma once

#include <functional>

namespace tervalis::platform {

// From now on the first interrupt or terminate request calls `on_stop` once, on
// a thread of its own, instead of ending the process; a second one ends the
// process as the system would.
void watch_stop_signals(std::function<void()> on_stop);

} // namespace tervalis::platform
