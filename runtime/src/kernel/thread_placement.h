#pragma once
// Where a guest thread runs on the host: the one place that sets a guest thread's host
// affinity and priority. Called at start, after SetThreadPriority, after SetThreadCoreMask and
// when the main thread is converted.
#include <cstdint>

namespace zelk::kernel {

class KThread;

void apply_thread_placement(KThread& thread);
// The host priority level (-2..2) of a guest priority (0 most urgent .. 63, 44 normal).
int host_priority_level(int32_t guest_priority);

} // namespace zelk::kernel
