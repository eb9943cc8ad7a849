#pragma once
// Scripted input: key, button and wheel names and "mpos" become play events like host events, and
// "vpad ..." drives a virtual SDL gamepad that the runtime then sees like a real one (rumble
// included). SDL2 has no virtual sensors, so "gyro"/"accel" values stay in the pad record and
// sensor reads of that pad return them.
#include <cstdint>
#include <string>

struct _SDL_Joystick;

namespace zelk::hid {

bool input_text_command(const char* text, bool down);
bool vpad_command(const std::string& text);
// kind: "xbox", "ps4", "ps5" or "console".
bool vpad_attach(const std::string& kind);
void vpad_detach();
_SDL_Joystick* vpad_joystick();
// The virtual pad's joystick instance id; meaningful while vpad_joystick() is not null.
uint32_t vpad_id();

struct VpadRumble {
    uint16_t low = 0, high = 0;
    uint32_t requests = 0;
};
VpadRumble vpad_rumble_state();

// sensor: 0 accelerometer, 1 gyroscope. False unless id is the virtual pad and values were sent.
bool vpad_sensor(uint32_t id, int sensor, float out[3]);

// The scripted pointer position (the last "mpos").
void scripted_pointer(float& x, float& y);

} // namespace zelk::hid
