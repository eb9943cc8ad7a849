#pragma once
// The host input interface: a source fills an InputState snapshot when polled; the current
// source is swapped under a mutex. Everything the game sees as pads, touch, keyboard and mouse
// comes from one snapshot.
#include <cstdint>
#include <memory>

namespace zelk::hid {

struct PlaySettings;

// Pad index of the snapshot: players 1-8 at 0-7, "other" (0x10) at 8, handheld (0x20) at 9.
inline constexpr int kPadCount = 10;
inline constexpr int kOtherPadIndex = 8;
inline constexpr int kHandheldPadIndex = 9;
inline constexpr uint32_t kNpadOther = 0x10;
inline constexpr uint32_t kNpadHandheld = 0x20;

struct PadInput {
    uint8_t connected = 0;
    uint8_t style = 1;    // 1 Pro Controller, 2 handheld, 3 Joy-Con pair, 4 left, 5 right; else no pad
    uint64_t buttons = 0; // the console's npad button bits
    int32_t left_x = 0, left_y = 0, right_x = 0, right_y = 0; // -32767..32767, up and right positive
    float acceleration[3] = {0, 0, -1};
    float angular_velocity[3] = {0, 0, 0};
    float angle[3] = {0, 0, 0};
    float direction[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    uint8_t at_rest = 1;
    uint32_t color_main = 0xFF323232;
    uint32_t color_sub = 0xFFFFFFFF;
};

struct TouchPoint {
    uint32_t finger_id = 0, x = 0, y = 0;
    uint32_t diameter_x = 15, diameter_y = 15;
    uint32_t rotation_angle = 0;
};

struct MouseInput {
    int32_t x = 0, y = 0, delta_x = 0, delta_y = 0, wheel_delta_x = 0, wheel_delta_y = 0;
    uint32_t buttons = 0; // left 0, right 1, middle 2, forward 3, back 4
    uint8_t connected = 0;
};

struct InputState {
    PadInput pads[kPadCount];
    uint32_t touch_count = 0; // capped at 16 by the shared-memory writer
    TouchPoint touches[16];
    uint8_t keyboard_keys[32] = {}; // the console's 256-bit pressed-key set
    uint32_t keyboard_modifiers = 0;
    MouseInput mouse;
};

class InputSource {
  public:
    virtual ~InputSource() = default;
    // `out` is default-constructed; fields the source does not know stay at their defaults.
    virtual void poll(InputState& out) = 0;
};

std::shared_ptr<InputSource> get_input_source();
void set_input_source(std::shared_ptr<InputSource> source);

// A fresh snapshot from the current source; without one, player 1 as an idle Pro Controller
// (and the handheld pad too when the console is not docked).
void read_input(InputState& out);

// Pad index of an npad identifier (0-7, 0x10, 0x20), or -1 for any other identifier.
int pad_index_of_npad(uint32_t npad_id);

// The right stick as the player set it up: [pad] look_sens (0.25..3), invert_y, kept on the
// unit circle, back on the -32767..32767 scale.
void scale_look_stick(int32_t& x, int32_t& y, const PlaySettings& settings);

} // namespace zelk::hid
