#pragma once
// Where a guest thread runs on the host: the one place that sets a guest thread's host
// affinity, ideal processor and priority. Called at start, after SetThreadPriority, after
// SetThreadCoreMask and when the main thread is converted.
namespace zelk::kernel {

class KThread;

void apply_thread_placement(KThread& thread);

} // namespace zelk::kernel
