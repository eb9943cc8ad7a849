#pragma once
// Where the game's vibration values leave the hid service: one callback (the play layer's
// rumble) registered from outside, called with the pad index, the motor and the value.
#include "services/hid/hid_state.h"

#include <cstdint>

namespace zelk::hid {

using VibrationCallback = void (*)(int pad_index, int device_index, const VibrationValue* value, void* user);

// Stores the callback and its user data under the vibration-callback mutex (null removes it).
void set_vibration_callback(VibrationCallback callback, void* user);

// Calls the registered callback, if any, under the vibration-callback mutex.
void deliver_vibration(int pad_index, int device_index, const VibrationValue& value);

// A vibration device handle's pad index (byte 1) and motor (byte 2) into deliver_vibration;
// unknown identifiers and motors above 1 drop the value.
void route_vibration_value(uint32_t handle, const VibrationValue& value);

} // namespace zelk::hid
