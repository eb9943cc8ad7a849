#pragma once
// Soak sampling for long unattended runs: one JSON object per line at a fixed interval with the
// frame-time percentiles of the frames since the previous line, the process's memory, handles,
// threads and processor time, and every gauge. A leak or a drift shows as a trend.
#include <cstdint>

namespace zelk::diag {

// Starts the sampler when [diag] soak_csv names a file and it is not running yet.
void start_soak_sampler();
// Ends the sampler thread (without a last line) and closes the file.
void stop_soak_sampler();
bool soak_sampler_running();

// Threads owned by this process; 0 when they cannot be listed.
uint32_t count_process_threads();

} // namespace zelk::diag
