/*
 * Turns present timestamps into the text and placement of an on-screen frame-rate box.
 * add_frame_time puts one interval per presented frame into the ring, frame_time_stats reduces the
 * ring to averages and extremes, counter_lines formats those, and counter_box sizes and places the
 * box from the measured text. None of the ring functions lock, so calls on one ring have to be
 * serialised by their caller. Only the frame-generation ratio is atomic and may be published from
 * another thread.
 */
#include "gfx/overlay/perf_counter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace zelk::gfx {

namespace {

std::atomic<double> g_frame_gen_ratio{1.0};

std::string format(const char* fmt, double v) {
    char text[48];
    std::snprintf(text, sizeof text, fmt, v);
    return text;
}
std::string format(const char* fmt, const char* prefix, double v) {
    char text[48];
    std::snprintf(text, sizeof text, fmt, prefix, v);
    return text;
}

} // namespace

double frame_gen_ratio() {
    return g_frame_gen_ratio.load(std::memory_order_relaxed);
}
void publish_frame_gen_ratio(double ratio) {
    g_frame_gen_ratio.store(ratio, std::memory_order_relaxed);
}

void add_frame_time(FrameTimeRing& ring, int64_t now_ns) {
    const double t = double(now_ns) * 1e-9;
    if (ring.previous_valid) {
        const double interval = double(now_ns - ring.previous_ns) * 1e-6;
        // An interval outside 0 to 1000 ms is dropped, but its timestamp still becomes the
        // previous one below, so a 3 s pause costs one sample and the next frame is measured
        // normally.
        if (interval >= 0 && interval <= 1000.0) {
            // A full ring gives up its oldest entry first; otherwise the write position would wrap
            // onto head while count grew past the capacity.
            if (ring.count == FrameTimeRing::kCapacity) {
                ring.head = (ring.head + 1) % FrameTimeRing::kCapacity;
                --ring.count;
            }
            ring.entries[(ring.head + ring.count) % FrameTimeRing::kCapacity] = {t, interval};
            ++ring.count;
        }
    }
    // Runs even when no interval was added, so a pause of more than 5 s empties the ring.
    while (ring.count && ring.at(0).time < t - 5.0) {
        ring.head = (ring.head + 1) % FrameTimeRing::kCapacity;
        --ring.count;
    }
    ring.previous_ns = now_ns;
    ring.previous_valid = true;
}

CounterStats frame_time_stats(const FrameTimeRing& ring, double t) {
    CounterStats s;
    double sum = 0;
    uint32_t recent = 0;
    std::vector<double> window;
    window.reserve(ring.count);
    for (uint32_t i = 0; i < ring.count; ++i) {
        const FrameTimeEntry& e = ring.at(i);
        if (e.time < t - 5.0 || e.time > t) continue;
        window.push_back(e.interval);
        if (e.time >= t - 0.5) {
            sum += e.interval;
            s.max_ms = std::max(s.max_ms, e.interval);
            ++recent;
        }
    }
    // Two frames with the same timestamp give intervals of 0, and the sum test keeps them from
    // causing a division by zero.
    if (recent < 2 || sum <= 0) return CounterStats{};
    s.valid = true;
    s.mean_ms = sum / recent;
    s.fps = 1000.0 / s.mean_ms;
    // The slowest 1 % (at least one) of the last 5 s.
    const size_t slow = std::max<size_t>(1, window.size() / 100);
    // Only the leading `slow` values need to be ordered: 600 intervals give 6, 50 give the minimum
    // of 1.
    std::partial_sort(window.begin(), window.begin() + long(slow), window.end(), std::greater<double>());
    double slow_sum = 0;
    for (size_t i = 0; i < slow; ++i)
        slow_sum += window[i];
    // The intervals are averaged, not the rates: 20 ms and 30 ms give 25 ms, hence 40 fps.
    s.low1_fps = slow_sum > 0 ? 1000.0 / (slow_sum / double(slow)) : 0;
    return s;
}

std::vector<std::string> counter_lines(const CounterStats& st, double multiplier, int32_t detail) {
    // Ratios up to 1.05 count as no frame generation. At a ratio of 2, 60 rendered fps show as 120
    // FPS and 8.3 ms, while the low and the maximum stay unscaled and get the "real" prefix.
    const double m = multiplier > 1.05 ? multiplier : 1.0;
    std::vector<std::string> lines;
    lines.push_back(st.valid ? format("%.0f FPS", st.fps * m) : "-- FPS");
    if (detail >= 1) lines.push_back(st.valid ? format("%.1f ms", st.mean_ms / m) : "-- ms");
    if (detail == 2) {
        const char* prefix = m > 1 ? "real " : "";
        if (m > 1 && st.valid) lines.push_back(format("%.0f real", st.fps));
        lines.push_back(st.valid ? format("%s1%% low %.0f", prefix, st.low1_fps) : "1% low --");
        lines.push_back(st.valid ? format("%smax %.1f ms", prefix, st.max_ms) : "max -- ms");
    }
    return lines;
}

int32_t counter_font_size(uint32_t picture_height) {
    // A height of 1080 gives 24; 2160 would give 48 and is held at 40.
    return std::clamp<int32_t>(int32_t(std::lround(double(picture_height) / 45.0)), 14, 40);
}

CounterBox counter_box(uint32_t pw, uint32_t ph, int32_t corner, float widest, float line_height,
                       uint32_t lines) {
    CounterBox b;
    b.font = float(counter_font_size(ph));
    b.pad = 0.4f * b.font;
    b.gap = 0.15f * b.font;
    b.radius = 0.3f * b.font;
    const float margin = 0.8f * b.font;
    b.width = widest + 2 * b.pad;
    // Gaps lie only between lines, and zero lines must not wrap the unsigned subtraction. Three
    // lines of 20 at font 24 give 60 + 7.2 + 19.2 = 86.4.
    b.height = float(lines) * line_height + float(lines ? lines - 1 : 0) * b.gap + 2 * b.pad;
    const bool right = corner == 1 || corner == 3, bottom = corner == 2 || corner == 3;
    b.x = right ? float(pw) - margin - b.width : margin;
    b.y = bottom ? float(ph) - margin - b.height : margin;
    return b;
}

} // namespace zelk::gfx
