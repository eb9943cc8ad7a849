#pragma once
// The watchdog's progress counter: long work that presents no frames bumps it, so the
// watchdog does not take the wait for a freeze.
#include <cstdint>

namespace zelk {

// Adds 1; returns the value before (callers ignore it).
uint64_t note_progress();
// The current value, for the watchdog's polls.
uint64_t progress_count();

} // namespace zelk
