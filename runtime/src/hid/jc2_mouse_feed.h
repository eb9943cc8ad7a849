#pragma once
// The PC mouse activity that plays the Joy-Con 2 mouse: the play layer's frame hook writes one
// frame record each frame; the hid update pass takes the sums since its last read. Made on first
// use, under its own mutex (taken after the hid lock).
#include <atomic>
#include <cstdint>

namespace zelk::hid {

struct Jc2FrameRecord {
    bool active = false;       // no overlay or keyboard question, window focused and shown
    bool over_picture = false; // the pointer is over the game picture
    float motion_x = 0, motion_y = 0, distance = 0; // unscaled
    uint32_t held_buttons = 0, pressed_buttons = 0; // console mouse layout
    float wheel_x = 0, wheel_y = 0;                 // notches
};

struct Jc2FeedRead {
    bool ever = false, active = false;
    uint64_t last_ns = 0;
    uint32_t held = 0, presses = 0;
    float motion_x = 0, motion_y = 0, distance = 0, wheel_x = 0, wheel_y = 0;
    uint64_t resets = 0;
};

// The frame hook's write; speed is [mouse] jc2_speed, now the steady time in ns.
void feed_jc2_mouse(const Jc2FrameRecord& record, double speed, uint64_t now_ns);
// A keyboard key went down (not a repeat, not the overlay's).
void reset_jc2_mouse_feed();
// The hid pass's read: the latest record and the sums since the last read (cleared).
Jc2FeedRead take_jc2_mouse_feed();
// [mouse] jc2_wake, at least 0, published by the frame hook every frame.
std::atomic<float>& jc2_wake_threshold();
// Forgets every record (tests).
void clear_jc2_mouse_feed();

} // namespace zelk::hid
