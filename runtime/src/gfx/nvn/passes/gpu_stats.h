#pragma once
// The back end's GPU statistics: per-frame GPU and busy times summed from the submissions'
// timestamps (the GPU context hands them over through its hooks) and reported every [prof]
// gpu_stats frames with percentiles, per-frame counters and the reasons behind pass ends and
// barriers.
#include <cstdint>
#include <string>

namespace zelk::nvn {

// One submission's times under its frame key (render thread, only while statistics are on).
void frame_gpu_stats(int64_t frame_key, double gpu_ns, double busy_ns);
// Frames per report (0: off) and the last report's lines, for the reports and their tests.
void set_gpu_stats_frames(int64_t frames);
int64_t gpu_stats_frames();
const std::string& last_gpu_stats_report();

} // namespace zelk::nvn
