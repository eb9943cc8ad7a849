#pragma once
// What the crash handling of every system (crash_signals.cpp) asks of each system's part, and
// what it gives back. Inside the platform layer only; all of it async-signal-safe but the
// install.
#include "platform/crash_signals.h"

namespace zelk::platform::crash_signals_os {

// Puts the handlers of the fatal events outside the fault chain in place (once, not in a
// signal); false when the system refused one.
bool install_fatal_handlers();

// Hands the event to the sink install_crash_signals was given (nothing before).
void deliver_to_sink(const CrashEvent& event);

// Copies the non-zero frames of frames[0, n) into out, starting at the first frame equal to
// from_address (when given and found) or else at first. The count copied.
size_t copy_frames(const uint64_t* frames, size_t n, size_t first, uint64_t from_address, uint64_t* out,
                   size_t capacity);

} // namespace zelk::platform::crash_signals_os
