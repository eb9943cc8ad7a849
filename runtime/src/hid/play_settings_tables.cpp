/*
 * Translates between the words of the settings text and the ids and pad states of a record, and
 * builds the default and factory records. Names come from built-in tables unless the vocabulary of
 * the title's controls profile replaces them. Searches by name go through the same functions that
 * give the name for an id, so reading and writing agree on the words in force.
 * default_play_settings fills the console outputs from the action table; factory_play_settings
 * runs the factory text through the parser, which itself starts from those defaults.
 */
#include "hid/play_settings_tables.h"

#include "core/config.h"
#include "core/title_profile.h"
#include "hid/play_settings_parser.h"

#include <cctype>

namespace zelk::hid {
namespace {

// action_info indexes by position, so each row must stand at the place of its id. The last column
// is pad-output text that default_play_settings parses; an empty one means a neutral pad.
constexpr ActionInfo kActions[kActionCount] = {
    {0, "none", ""},
    {1, "move_forward", "LS_UP"},
    {2, "move_back", "LS_DOWN"},
    {3, "move_left", "LS_LEFT"},
    {4, "move_right", "LS_RIGHT"},
    {5, "look_up", "RS_UP"},
    {6, "look_down", "RS_DOWN"},
    {7, "look_left", "RS_LEFT"},
    {8, "look_right", "RS_RIGHT"},
    {9, "primary", ""},
    {10, "target", ""},
    {11, "secondary", ""},
    {12, "jump", ""},
    {13, "alt_form", ""},
    {14, "look_hold", ""},
    {15, "map", ""},
    {16, "pause", ""},
    {17, "confirm", "A"},
    {18, "back", "B"},
    {19, "dpad_up", "UP"},
    {20, "dpad_down", "DOWN"},
    {21, "dpad_left", "LEFT"},
    {22, "dpad_right", "RIGHT"},
    {23, "set_a_1", ""},
    {24, "set_a_2", ""},
    {25, "set_a_3", ""},
    {26, "set_a_4", ""},
    {27, "set_b_1", ""},
    {28, "set_b_2", ""},
    {29, "set_b_3", ""},
    {30, "set_b_4", ""},
    {31, "set_a_next", ""},
    {32, "set_a_prev", ""},
    {33, "btn_a", "A"},
    {34, "btn_b", "B"},
    {35, "btn_x", "X"},
    {36, "btn_y", "Y"},
    {37, "btn_l", "L"},
    {38, "btn_r", "R"},
    {39, "btn_zl", "ZL"},
    {40, "btn_zr", "ZR"},
    {41, "btn_plus", "PLUS"},
    {42, "btn_minus", "MINUS"},
    {43, "btn_lstick", "LSTICK"},
    {44, "btn_rstick", "RSTICK"},
    {45, "mouse_mode", ""},
};
constexpr const char* kProfiles[6] = {"all", "play", "alt", "map", "menu", "inspect"};
// parse_trigger returns the position as the trigger value, so the order is fixed.
constexpr const char* kTriggers[5] = {"press", "tap", "hold", "toggle", "doubletap"};

// Button names in writing order, with their console bits.
struct ButtonName {
    const char* name;
    int bit;
};
// The order here sets the order of the written text, independent of the bits: bits 13 and 0 give
// "A+UP".
constexpr ButtonName kButtons[] = {
    {"A", 0},     {"B", 1},      {"X", 2},      {"Y", 3},      {"L", 6},   {"R", 7},
    {"ZL", 8},    {"ZR", 9},     {"PLUS", 10},  {"MINUS", 11}, {"UP", 13}, {"DOWN", 15},
    {"LEFT", 12}, {"RIGHT", 14}, {"LSTICK", 4}, {"RSTICK", 5},
};
// Stick directions in writing order: which axis, which sign.
struct StickName {
    const char* name;
    float PadOutput::*axis;
    float sign;
};
// parse_pad_output keeps one flag per row in an array of eight, so the row count must match.
const StickName kSticks[] = {
    {"LS_UP", &PadOutput::ls_y, 1},    {"LS_DOWN", &PadOutput::ls_y, -1}, {"LS_LEFT", &PadOutput::ls_x, -1},
    {"LS_RIGHT", &PadOutput::ls_x, 1}, {"RS_UP", &PadOutput::rs_y, 1},    {"RS_DOWN", &PadOutput::rs_y, -1},
    {"RS_LEFT", &PadOutput::rs_x, -1}, {"RS_RIGHT", &PadOutput::rs_x, 1},
};

const ControlsVocabulary* vocabulary() {
    return controls_profile().vocabulary;
}

} // namespace

std::string normalise_name(std::string_view text) {
    std::string out(trim_ini(text));
    // The cast matters because tolower is undefined for negative char values.
    for (char& c : out)
        c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A vocabulary replaces the whole table and so needs kActionCount rows. An id out of range gives
// row 0.
const ActionInfo& action_info(uint8_t id) {
    const ControlsVocabulary* v = vocabulary();
    const ActionInfo* table = v && v->actions ? v->actions : kActions;
    return table[id < kActionCount ? id : 0];
}

std::optional<uint8_t> find_action(std::string_view name) {
    const std::string n = normalise_name(name);
    // The search text is normalised but the table name is not, so a vocabulary name with capitals
    // or "-" would never match.
    for (uint8_t id = 0; id < kActionCount; ++id)
        if (n == action_info(id).name) return id;
    return std::nullopt;
}

const char* binding_profile_name(uint8_t index) {
    const ControlsVocabulary* v = vocabulary();
    if (index >= 6) return "";
    // Unlike the actions, profile names are replaced one at a time; a null entry keeps the
    // built-in name.
    return v && v->profile_names && v->profile_names[index] ? v->profile_names[index] : kProfiles[index];
}

std::optional<uint8_t> find_binding_profile(std::string_view name) {
    const std::string n = normalise_name(name);
    for (uint8_t i = 0; i < 6; ++i)
        if (n == binding_profile_name(i)) return i;
    return std::nullopt;
}

const char* trigger_name(uint8_t trigger) {
    return trigger < 5 ? kTriggers[trigger] : kTriggers[0];
}

std::optional<uint8_t> parse_trigger(std::string_view word) {
    const std::string n = normalise_name(word);
    // The table spells it "doubletap"; this also admits "double_tap" and "Double-Tap".
    if (n == "double_tap") return kTriggerDoubleTap;
    for (uint8_t i = 0; i < 5; ++i)
        if (n == kTriggers[i]) return i;
    return std::nullopt;
}

const char* vocabulary_key(const char* builtin) {
    static constexpr const char* kKeys[6] = {"alt_yaw",   "alt_pitch",  "wheel_cycles",
                                             "alt_orbit", "alt_camera", "alt_sensitivity"};
    const ControlsVocabulary* v = vocabulary();
    // The position in kKeys selects the slot in mouse_keys. A key not listed comes back as the
    // caller's own pointer.
    for (int i = 0; i < 6; ++i)
        if (std::string_view(builtin) == kKeys[i]) return v && v->mouse_keys[i] ? v->mouse_keys[i] : builtin;
    return builtin;
}

std::string describe_pad_state(const PadOutput& o) {
    std::string out;
    auto add = [&](const char* name) { out += (out.empty() ? "" : "+") + std::string(name); };
    for (const ButtonName& b : kButtons)
        if (o.buttons >> b.bit & 1) add(b.name);
    // The product is positive only for the direction the axis points to: ls_y = -0.3 gives LS_DOWN
    // and not LS_UP. The amount is not written.
    for (const StickName& s : kSticks)
        if (o.*s.axis * s.sign > 0) add(s.name);
    return out.empty() ? "none" : out;
}

// The output and has_stick are written only on success. An empty text or "none" gives a neutral
// state, but "A+none" is refused as an unknown term.
bool parse_pad_output(std::string_view text, PadOutput& out, std::string* error, bool* has_stick) {
    const std::string_view value = trim_ini(text);
    PadOutput result;
    bool sticks = false;
    const std::string lowered = to_lower_ascii(std::string(value));
    if (!value.empty() && lowered != "none") {
        // Flags make a repeated direction count once: "LS_UP+LS_UP" gives 1, not 2. Opposite
        // directions cancel to 0, yet has_stick is still true.
        int flags[8] = {};
        size_t pos = 0;
        for (;;) {
            const size_t plus = value.find('+', pos);
            const std::string_view raw =
                value.substr(pos, plus == std::string_view::npos ? std::string_view::npos : plus - pos);
            const std::string_view term = trim_ini(raw);
            // Catches "A++B" as well as a "+" at either end.
            if (term.empty()) {
                if (error) *error = "empty term in output '" + std::string(value) + "'";
                return false;
            }
            std::string upper(term);
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            bool known = false;
            for (const ButtonName& b : kButtons)
                if (upper == b.name) {
                    result.buttons |= 1ull << b.bit;
                    known = true;
                }
            for (int i = 0; i < 8; ++i)
                if (upper == kSticks[i].name) {
                    flags[i] = 1;
                    known = sticks = true;
                }
            if (!known) {
                if (error) *error = "unknown output term '" + std::string(term) + "'";
                return false;
            }
            if (plus == std::string_view::npos) break;
            pos = plus + 1;
        }
        for (int i = 0; i < 8; ++i)
            result.*kSticks[i].axis += kSticks[i].sign * static_cast<float>(flags[i]);
    }
    out = result;
    if (has_stick) *has_stick = sticks;
    return true;
}

std::optional<PictureValues> picture_preset_values(std::string_view name) {
    const std::string n = to_lower_ascii(std::string(name));
    // These names give the values that change nothing; an unknown name gives no value, so the
    // caller can tell the two apart.
    if (n.empty() || n == "neutral" || n == "off") return PictureValues{1.0, 1.0, 0.0, 1.0};
    if (n == "vivid") return PictureValues{1.1, 1.15, -0.03, 1.0};
    return std::nullopt;
}

void default_play_settings(PlaySettings& out) {
    out = PlaySettings{};
    for (uint8_t id = 1; id < kActionCount; ++id) {
        PadOutput o;
        if (parse_pad_output(action_info(id).default_output, o)) out.console[id] = o;
    }
}

void factory_play_settings(PlaySettings& out) {
    const ControlsProfile& profile = controls_profile();
    PlaySettings parsed;
    std::string error;
    if (parse_play_settings(profile.factory_text ? profile.factory_text : "", parsed, error)) {
        out = std::move(parsed);
        return;
    }
    // If the factory text does not parse, the plain defaults are stamped with the current
    // revision, so they do not count as older than the profile.
    default_play_settings(out);
    out.defaults_rev = profile.revision;
}

const ControlsProfile& controls_profile() {
    // Stands in for a title without controls, so callers need no null test; being static, it can
    // be returned by reference.
    static const ControlsProfile kEmpty{};
    const ControlsProfile* p = title_profile().controls;
    return p ? *p : kEmpty;
}

} // namespace zelk::hid
