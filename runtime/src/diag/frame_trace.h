#pragma once
// The frame trace's writer and its stall sampler. The zones themselves are core/trace_zones.h.
#include "core/trace_zones.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zelk::diag {

// Reads [prof] trace; when it names a file, makes the event buffer, opens the file, turns
// tracing on and starts the writer (once a second) and, with [prof] stall_ms, the stall
// sampler writing "<trace>.stacks". A refused buffer or file leaves tracing off silently.
void start_frame_trace();
// Ends both threads after a last flush; run by the end of the run and at process exit.
void stop_frame_trace();
bool frame_trace_running();
// The event lines "start duration slot zone value" of events [from, to), formatted in 1 MiB
// batches.
void write_trace_events(std::FILE* file, const TraceEvent* events, uint64_t from, uint64_t to);

// Processor time per thread of this process (name, OS thread id, ns), for the stall sampler.
struct ThreadCpu {
    std::string name;
    uint64_t tid = 0;
    uint64_t cpu_ns = 0;
};
std::vector<ThreadCpu> thread_cpu_snapshot();
// The "cpu" lines of a stall's end: threads in both snapshots whose time did not go back,
// largest first, at most six.
std::string describe_stall_cpu(const std::vector<ThreadCpu>& before, const std::vector<ThreadCpu>& after);

} // namespace zelk::diag
