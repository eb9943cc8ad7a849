#include "diag/frame_summary.h"

#include <algorithm>

namespace zelk::diag {

FrameTimeSummary summarize_frame_times(std::vector<double> ms) {
    FrameTimeSummary s;
    s.count = ms.size();
    if (ms.empty()) return s;
    double sum = 0;
    for (double v : ms) sum += v;
    std::sort(ms.begin(), ms.end());
    s.seconds = sum / 1000.0;
    s.median_ms = ms[ms.size() / 2];
    s.p99_ms = ms[std::min(ms.size() - 1, static_cast<size_t>(0.99 * double(ms.size())))];
    s.longest_ms = ms.back();
    s.mean_fps = sum > 0 ? double(s.count) * 1000.0 / sum : 0;
    s.low1_fps = s.p99_ms > 0 ? 1000.0 / s.p99_ms : 0;
    for (double v : ms) s.over_twice_median += v > 2 * s.median_ms;
    return s;
}

} // namespace zelk::diag
