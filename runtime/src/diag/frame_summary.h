#pragma once
// Figures of a run of present intervals, shared by the hitch log, the soak lines, scene timing
// and the session statistics.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelk::diag {

struct FrameTimeSummary {
    uint64_t count = 0;
    double seconds = 0, mean_fps = 0, low1_fps = 0, longest_ms = 0, median_ms = 0;
    double p99_ms = 0; // the interval at the 99th percentile; low1_fps is its rate
    uint64_t over_twice_median = 0;
};
// ms: the intervals in milliseconds. The median is the one at sorted position n / 2, the 99th
// percentile the one at min(n - 1, 0.99 n); a rate whose divisor is not positive is 0.
FrameTimeSummary summarize_frame_times(std::vector<double> ms);
// The same over an array it reorders in place; allocates nothing (the crash report's form).
FrameTimeSummary summarize_frame_times_in_place(double* ms, size_t n);

} // namespace zelk::diag
