#pragma once
// Rumble and haptics: the game's vibration values become standard two-motor rumble (the frame
// hook sends it) or, through the optional "quandel" library next to the executable, HD Rumble
// packets for a wired console pad or actuator audio for a wired DualSense. Every failure leaves
// the standard rumble in charge, with the reason in the status text.
#include <atomic>
#include <cstdint>
#include <string>

namespace zelk::hid {

struct VibrationValue;

enum HapticMode : uint8_t { kHapticAuto = 0, kHapticOff = 1, kHapticRumble = 2, kHapticDualSense = 3 };
enum HapticBackend : uint8_t {
    kBackendNone = 0,
    kBackendStandard = 1,
    kBackendHdPackets = 2,
    kBackendDualSenseUsb = 3,
    kBackendDualSenseBt = 4
};

const char* haptic_backend_name(uint8_t backend);

// The play layer registers it with set_vibration_callback.
void on_guest_vibration(int pad, int device, const VibrationValue* value, void* user);
void push_haptic_target(int pad, int side, float a_lo, float f_lo, float a_hi, float f_hi);
void set_haptic_settings(uint8_t mode, int32_t strength, double gain, bool rumble_on);
void choose_haptic_pad(uint32_t id);
void release_haptic_pad(uint32_t id);
void reset_rumble_state();
bool test_haptic_pulse();

// Strength factor: strength / 100 when >= 0, else the gain clamped to 0..2.
float haptic_strength_factor();
// True when [pad] rumble is on, the mode is not off and no haptic backend runs.
bool standard_rumble_allowed();
// The latest standard-rumble amplitudes of vibration device 0 or 1.
void standard_rumble_amplitudes(int device, float& low, float& high);

struct HapticsStatus {
    uint8_t library_loaded = 0, mode = 0, backend = 0, running = 0, wired = 0;
    char pad_name[64] = {};
    char status[192] = {};
    float level = 0;
    uint64_t values = 0, packets = 0;
};
HapticsStatus haptics_status();

// The library's folder (default: the executable's). Tests point it at their stand-ins and
// forget the first load result with reset_haptics_library.
void set_haptics_library_folder(const std::string& folder);
void reset_haptics_library();
// The library's file name here: "quandel" and the platform's library suffix.
std::string haptics_library_name();

} // namespace zelk::hid
