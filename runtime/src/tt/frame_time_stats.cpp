/*
 * Turns raw nanosecond samples into summary figures in milliseconds. The wait samples are handled
 * first, then the intervals, and an empty list leaves its figures at zero instead of dividing by
 * zero.
 */
#include "tt/frame_time_stats.h"

#include <algorithm>
#include <cmath>

namespace zelk::tt {
namespace {

// Callers rule out n = 0, where n - 1 would wrap. For 150 samples 148.5 is floored to index 148.
size_t p99_index(size_t n) {
    return std::min(n - 1, size_t(std::floor(0.99 * double(n))));
}

std::vector<double> to_ms(const std::vector<uint64_t>& ns) {
    std::vector<double> out;
    out.reserve(ns.size());
    for (uint64_t v : ns)
        out.push_back(double(v) * 1e-6);
    return out;
}

} // namespace

FrameTimeStats frame_time_stats(const FrameTimeSamples& samples) {
    FrameTimeStats s;
    std::vector<double> waits = to_ms(samples.waits_ns);
    s.waited = waits.size();
    s.overran = samples.overran;
    if (s.waited + s.overran) s.overrun_share = double(s.overran) / double(s.waited + s.overran);
    if (!waits.empty()) {
        std::sort(waits.begin(), waits.end());
        s.late_max = waits.back();
        // upper_bound needs the sort above; waits of exactly 0.5 ms are not counted as late.
        s.late_share =
            double(waits.end() - std::upper_bound(waits.begin(), waits.end(), 0.5)) / double(waits.size());
        s.late_p99 = waits[p99_index(waits.size())];
    }
    std::vector<double> iv = to_ms(samples.intervals_ns);
    s.count = iv.size();
    if (iv.empty()) return s;
    double sum = 0;
    s.min = s.max = iv[0];
    for (double v : iv)
        sum += v, s.min = std::min(s.min, v), s.max = std::max(s.max, v);
    s.mean = sum / double(iv.size());
    double sq = 0;
    for (double v : iv)
        sq += (v - s.mean) * (v - s.mean);
    s.stddev = std::sqrt(sq / double(iv.size()));
    auto nth = iv.begin() + long(p99_index(iv.size()));
    // Puts the value a full sort would give at nth, leaving the rest unsorted.
    std::nth_element(iv.begin(), nth, iv.end());
    s.p99 = *nth;
    s.fps = s.mean > 0 ? 1000.0 / s.mean : 0;
    return s;
}

} // namespace zelk::tt
