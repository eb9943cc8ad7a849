#pragma once
// Soak sampling for long unattended runs: one JSON object per line at a fixed interval with the
// frame-time percentiles of the frames since the previous line, the process's memory, handles,
// threads and processor time, and every gauge. A leak or a drift shows as a trend.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::diag {

// Starts the sampler when [diag] soak_csv names a file and it is not running yet.
void start_soak_sampler();
// Ends the sampler thread (without a last line) and closes the file.
void stop_soak_sampler();
bool soak_sampler_running();

// Threads owned by this process; 0 when they cannot be listed.
uint32_t count_process_threads();

// The window's frame-time figures in ms: median, 99th percentile and largest of the intervals
// (sorted in place); all 0 without intervals.
struct FrameTimeFigures {
    double p50 = 0, p99 = 0, max = 0;
};
FrameTimeFigures frame_time_figures(std::vector<double>& intervals_ms);

} // namespace zelk::diag
