#pragma once
// The overlay's frame-rate counter: a ring of recent frame intervals, the statistics behind the
// counter's lines, the lines themselves and where the box goes. Pure parts, so the numbers and
// the layout can be checked without drawing.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::gfx {

struct FrameTimeEntry {
    double time = 0;     // seconds
    double interval = 0; // ms
};

// Up to 2048 intervals of the last 5 s; a pause longer than a second is not recorded.
struct FrameTimeRing {
    static constexpr uint32_t kCapacity = 2048;
    std::vector<FrameTimeEntry> entries = std::vector<FrameTimeEntry>(kCapacity);
    uint32_t head = 0, count = 0; // head: the oldest entry
    bool active = false, previous_valid = false;
    int64_t previous_ns = 0;

    void clear() { head = count = 0; }
    const FrameTimeEntry& at(uint32_t i) const { return entries[(head + i) % kCapacity]; }
};

// One presented frame at `now_ns` (t = now in seconds).
void add_frame_time(FrameTimeRing& ring, int64_t now_ns);

struct CounterStats {
    bool valid = false;
    double fps = 0, mean_ms = 0, max_ms = 0, low1_fps = 0;
};
// Valid with at least 2 intervals in the last 0.5 s; the 1 % low over the last 5 s.
CounterStats frame_time_stats(const FrameTimeRing& ring, double t);

// The counter's lines for a detail level (0..2) and the frame-generation multiplier m (1 without).
std::vector<std::string> counter_lines(const CounterStats& stats, double multiplier, int32_t detail);

struct CounterBox {
    float font = 0, x = 0, y = 0, width = 0, height = 0, pad = 0, gap = 0, radius = 0;
};
// font = round(height / 45) in 14..40; corner 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right.
int32_t counter_font_size(uint32_t picture_height);
CounterBox counter_box(uint32_t picture_width, uint32_t picture_height, int32_t corner, float widest_line,
                       float line_height, uint32_t lines);

// What the menus set (any thread); the overlay reads them each frame.
struct CounterSettings {
    std::atomic<bool> show{false};
    std::atomic<int32_t> corner{0};
    std::atomic<int32_t> detail{1};
    std::atomic<bool> in_screenshots{false};
};

// The frame-generation multiplier (presented frames per rendered frame). Frame generation is
// not part of this build: it stays 1 until a generator publishes its ratio.
double frame_gen_ratio();
void publish_frame_gen_ratio(double ratio);

} // namespace zelk::gfx
