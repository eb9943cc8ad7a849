#pragma once
// Once per frame: every connected gamepad read through SDL2, mapped to the console pad with the
// [pad] and [padmap] settings, merged into one pad with six-axis motion, the guest's vibration
// sent back, and buttons held back from the game while the overlay is open.
#include "hid/play_settings.h"
#include "play/play_source.h"

#include <cstdint>

namespace zelk::hid {
struct OverlayInput;
}

namespace zelk::play {

// Console button bits.
enum ConsoleButton : uint64_t {
    kBtnA = 1ull << 0,
    kBtnB = 1ull << 1,
    kBtnX = 1ull << 2,
    kBtnY = 1ull << 3,
    kBtnLStick = 1ull << 4,
    kBtnRStick = 1ull << 5,
    kBtnL = 1ull << 6,
    kBtnR = 1ull << 7,
    kBtnZL = 1ull << 8,
    kBtnZR = 1ull << 9,
    kBtnPlus = 1ull << 10,
    kBtnMinus = 1ull << 11,
    kBtnLeft = 1ull << 12,
    kBtnUp = 1ull << 13,
    kBtnRight = 1ull << 14,
    kBtnDown = 1ull << 15,
};

// One pad as read: SDL2's 21 controller buttons (bit n = button n), six axes and the console
// face each of the south, east, west and north buttons is labelled with (0 A, 1 B, 2 X, 3 Y).
struct RawPad {
    uint32_t buttons = 0;
    int16_t axes[6] = {}; // left x, left y, right x, right y, left trigger, right trigger
    uint8_t face_label[4] = {0, 1, 2, 3};
};
struct ConsolePad {
    uint64_t buttons = 0;
    int32_t left[2] = {0, 0}, right[2] = {0, 0};
};

// The console face a controller type prints on south, east, west, north (SDL2 has no label
// query): PlayStation-like pads have Cross/Circle/Square/Triangle, console-like pads B/A/Y/X.
void face_labels_for_kind(uint8_t kind, uint8_t out[4]);
void map_pad_state(const RawPad& raw, const hid::PlaySettings& settings, bool label_faces, ConsolePad& out);
// One stick with its dead zone and saturation radius, in console units.
void shape_stick(int16_t x, int16_t y, double deadzone, double radius, int32_t out[2]);

// The guest's amplitude (0..1 after the scale) as a motor value: 12-bit steps, at least 4096.
uint16_t rumble_motor_value(double amplitude);

// Whether the motor values go out now: a change at once from or to silence, else after 66 ms;
// an unchanged non-zero value again after 100 ms (the pad's command lasts 250 ms).
struct RumbleSender {
    uint16_t low = 0, high = 0;
    uint64_t sent_at = 0;
    bool ever = false;
    bool decide(uint16_t new_low, uint16_t new_high, uint64_t now);
};

// Buttons the overlay's keyboard question keeps from the game until they are released.
struct OverlayPadHold {
    uint64_t carry = 0, pressed = 0, last = 0;
    uint64_t hold_back(uint64_t buttons, int32_t left_x, int32_t left_y, bool keyboard_open);
};

// The whole per-frame step (frame thread): reads, merges and publishes to the source.
// With an overlay input the menus take the pad first (its chord, navigation and right stick).
void gather_pads(PlaySource* source, const hid::PlaySettings& settings, uint8_t context, bool menu_open,
                 uint64_t now, hid::OverlayInput* overlay = nullptr);
// The last input device (2: a pad) and the last pad's kind, for the button prompts.
uint8_t last_pad_kind();

} // namespace zelk::play
