/*
 * Gathers mouse frame records into one shared state until a reader takes them. Each write adds
 * motion, wheel steps and presses and overwrites the held buttons and the active flag; a take
 * copies the state and zeroes only the sums and presses.
 */
#include "hid/jc2_mouse_feed.h"

#include <mutex>

namespace zelk::hid {

namespace {
struct Feed {
    std::mutex mutex;
    Jc2FeedRead state;
};
// Allocated once and never freed, so threads still running at process exit find a live mutex.
Feed& feed() {
    static auto* f = new Feed();
    return *f;
}
} // namespace

void feed_jc2_mouse(const Jc2FrameRecord& r, double speed, uint64_t now_ns) {
    Feed& f = feed();
    std::lock_guard<std::mutex> lock(f.mutex);
    Jc2FeedRead& s = f.state;
    // Motion off the picture or while inactive adds nothing; the distance stays unscaled.
    bool counts = r.active && r.over_picture;
    s.motion_x += counts ? float(r.motion_x * speed) : 0;
    s.motion_y += counts ? float(r.motion_y * speed) : 0;
    s.distance += counts ? r.distance : 0;
    s.held = r.active ? r.held_buttons : 0;
    s.presses |= r.pressed_buttons;
    s.wheel_x += r.wheel_x;
    s.wheel_y += r.wheel_y;
    s.active = r.active;
    s.ever = true;
    s.last_ns = now_ns;
}

void reset_jc2_mouse_feed() {
    Feed& f = feed();
    std::lock_guard<std::mutex> lock(f.mutex);
    // The count survives a take, so a reader can notice a reset by comparing it with the last one
    // seen.
    ++f.state.resets;
    f.state.motion_x = f.state.motion_y = f.state.distance = 0;
}

Jc2FeedRead take_jc2_mouse_feed() {
    Feed& f = feed();
    std::lock_guard<std::mutex> lock(f.mutex);
    Jc2FeedRead out = f.state;
    Jc2FeedRead& s = f.state;
    s.motion_x = s.motion_y = s.distance = s.wheel_x = s.wheel_y = 0;
    s.presses = 0;
    return out;
}

std::atomic<float>& jc2_wake_threshold() {
    static std::atomic<float>* t = new std::atomic<float>(8.0f);
    return *t;
}

void clear_jc2_mouse_feed() {
    Feed& f = feed();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.state = Jc2FeedRead{};
}

} // namespace zelk::hid
