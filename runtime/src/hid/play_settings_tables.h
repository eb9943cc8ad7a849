#pragma once
// The tables the play settings refer to: the action table, the binding profiles, the triggers,
// the pad-output text form and the picture presets; and the default and factory records.
#include "hid/controls_profile.h"
#include "hid/play_settings.h"

#include <optional>
#include <string>
#include <string_view>

namespace zelk::hid {

// Trimmed, lower case, "-" read as "_".
std::string normalise_name(std::string_view text);

const ActionInfo& action_info(uint8_t id);
std::optional<uint8_t> find_action(std::string_view name);
const char* binding_profile_name(uint8_t index);
std::optional<uint8_t> find_binding_profile(std::string_view name);
const char* trigger_name(uint8_t trigger);
std::optional<uint8_t> parse_trigger(std::string_view word);
// A [mouse]/[pad] key under the game's own name (alt_yaw, alt_pitch, wheel_cycles, alt_orbit,
// alt_camera, alt_sensitivity), else the built-in one.
const char* vocabulary_key(const char* builtin);

// "A+B+LS_UP" etc.; "none" when nothing is set.
std::string describe_pad_state(const PadOutput& output);
// The text form into `out`; false with the message in `error` (when given). `has_stick` tells
// whether any stick direction was named.
bool parse_pad_output(std::string_view text, PadOutput& out, std::string* error = nullptr,
                      bool* has_stick = nullptr);

struct PictureValues {
    double contrast, saturation, black, gamma;
};
std::optional<PictureValues> picture_preset_values(std::string_view name);

void default_play_settings(PlaySettings& out);
void factory_play_settings(PlaySettings& out);

} // namespace zelk::hid
