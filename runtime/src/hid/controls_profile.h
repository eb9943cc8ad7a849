#pragma once
// What the game port layer supplies to the play settings through the title profile: the
// factory "controls.ini" text, the factory bindings with the revision that added each, the
// defaults that changed between revisions, and an optional vocabulary of its own names.
#include <cstdint>

namespace zelk::hid {

struct FactoryBinding {
    int32_t revision; // the defaults revision that added it
    uint8_t profile;
    const char* input;
    uint8_t action;
};

struct DefaultsChange {
    int32_t revision;
    const char* section;
    const char* key;
    const char* old_value;
    const char* new_value;
};

struct ActionInfo {
    uint8_t id;
    const char* name;
    const char* default_output;
};

// Each absent entry falls back to the built-in table or name.
struct ControlsVocabulary {
    const ActionInfo* actions = nullptr;        // 46 entries
    const char* const* profile_names = nullptr; // 6 entries
    const char* unused[2] = {nullptr, nullptr};
    // alt_yaw, alt_pitch, wheel_cycles, alt_orbit, alt_camera, alt_sensitivity
    const char* mouse_keys[6] = {};
};

struct ControlsProfile {
    const char* factory_text = "";
    int32_t revision = 0;
    const FactoryBinding* bindings = nullptr;
    uint32_t binding_count = 0;
    const ControlsVocabulary* vocabulary = nullptr;
    const DefaultsChange* changes = nullptr;
    uint32_t change_count = 0;
};

// The title profile's controls profile, or the empty one (revision 0, no text, no lists).
const ControlsProfile& controls_profile();

// This game's profile: revision 1, its 35 factory bindings in [bindings.all]. Built once.
const ControlsProfile& build_controls_profile();

} // namespace zelk::hid
