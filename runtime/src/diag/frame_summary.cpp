/*
 * Reduces a run of frame intervals to rates, percentiles and a slow-frame count; the vector form
 * works on its own copy, the in-place form reorders the caller's array.
 */
#include "diag/frame_summary.h"

#include <algorithm>

namespace zelk::diag {

FrameTimeSummary summarize_frame_times_in_place(double* ms, size_t n) {
    FrameTimeSummary s;
    s.count = n;
    if (n == 0) return s;
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += ms[i];
    // Two selections in place of a sort: the 99th percentile first, then the median below it.
    const size_t p99 = std::min(n - 1, static_cast<size_t>(0.99 * double(n))), mid = n / 2;
    std::nth_element(ms, ms + p99, ms + n);
    s.p99_ms = ms[p99];
    // Everything left of p99 is now no larger than it, so searching that part suffices. For n =
    // 150, p99 is 148 and mid 75; for n = 1 both are 0 and already placed.
    if (mid < p99) std::nth_element(ms, ms + mid, ms + p99);
    s.median_ms = ms[mid];
    s.longest_ms = *std::max_element(ms, ms + n);
    s.seconds = sum / 1000.0;
    s.mean_fps = sum > 0 ? double(n) * 1000.0 / sum : 0;
    s.low1_fps = s.p99_ms > 0 ? 1000.0 / s.p99_ms : 0;
    for (size_t i = 0; i < n; ++i)
        s.over_twice_median += ms[i] > 2 * s.median_ms;
    return s;
}

FrameTimeSummary summarize_frame_times(std::vector<double> ms) {
    return summarize_frame_times_in_place(ms.data(), ms.size());
}

} // namespace zelk::diag
