#pragma once
// Frame-time statistics of a measurement: the frame intervals and the limiter's wait lateness
// samples (both in nanoseconds) and its overrun count, summarised in milliseconds.
#include <cstdint>
#include <vector>

namespace zelk::tt {

struct FrameTimeSamples {
    std::vector<uint64_t> intervals_ns; // up to 8192
    std::vector<uint64_t> waits_ns;     // up to 8192
    uint64_t overran = 0;
};

struct FrameTimeStats {
    uint64_t count = 0;
    double mean = 0, min = 0, max = 0, p99 = 0, stddev = 0, fps = 0;
    uint64_t waited = 0, overran = 0;
    double overrun_share = 0, late_p99 = 0, late_max = 0, late_share = 0;
};

FrameTimeStats frame_time_stats(const FrameTimeSamples& samples);

} // namespace zelk::tt
