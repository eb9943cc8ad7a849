/*
 * Turns binding lines into records and back, and builds the factory profile from a fixed table. A
 * line is checked for input, action, trigger and time in that order and is appended to the
 * settings only when all of them are good, so a refused line leaves the settings untouched. The
 * writer uses the word order that the parser expects. The factory data is built once and then
 * shared through pointers into static storage.
 */
#include "hid/bindings.h"

#include "core/config.h"
#include "hid/input_names.h"
#include "hid/play_settings_tables.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <sstream>
#include <vector>

namespace zelk::hid {
namespace {

// This game's factory bindings, in the factory text's order (all in profile "all").
struct Factory {
    const char* input;
    uint8_t action;
};
constexpr Factory kFactory[] = {
    {"W", 1},         {"S", 2},          {"A", 3},         {"D", 4},      {"Up", 5},
    {"Down", 6},      {"Left", 7},       {"Right", 8},     {"I", 5},      {"K", 6},
    {"J", 7},         {"L", 8},          {"Return", 33},   {"Space", 33}, {"Keypad Enter", 33},
    {"Escape", 34},   {"Backspace", 34}, {"R", 35},        {"F", 36},     {"Q", 37},
    {"E", 38},        {"Z", 39},         {"C", 40},        {"Tab", 41},   {"M", 42},
    {"1", 19},        {"2", 20},         {"3", 21},        {"4", 22},     {"Keypad 8", 19},
    {"Keypad 2", 20}, {"Keypad 4", 21},  {"Keypad 6", 22}, {"V", 43},     {"B", 44},
};
constexpr int32_t kRevision = 1;

} // namespace

bool parse_binding_line(std::string_view line, uint8_t profile, PlaySettings& record, std::string& error) {
    // Splitting at the last "=" leaves an earlier "=" in the input name, so a name may contain
    // that character.
    const size_t eq = line.rfind('=');
    const std::string_view name = trim_ini(line.substr(0, eq));
    const auto input = parse_bound_input(name);
    if (!input) {
        error = "unknown input '" + std::string(name) + "'";
        return false;
    }
    const std::string value(trim_ini(line.substr(eq + 1)));
    std::istringstream in(value);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.empty() || words.size() > 3) {
        error = "expected '<action> [trigger [ms]]', got '" + value + "'";
        return false;
    }
    Binding b;
    b.input = *input;
    b.profile = profile;
    const auto action = find_action(words[0]);
    if (!action) {
        error = "unknown action '" + words[0] + "'";
        return false;
    }
    b.action = *action;
    if (words.size() >= 2) {
        const auto trigger = parse_trigger(words[1]);
        if (!trigger) {
            error = "unknown trigger '" + words[1] + "'";
            return false;
        }
        b.trigger = *trigger;
    }
    if (words.size() == 3) {
        const std::string& w = words[2];
        // Nine digits at most keep std::stoi inside int, as 999999999 still fits. A sign, a letter
        // or a longer text leaves ms at 0, which the range check refuses just like a written 0.
        const bool digits = !w.empty() && w.size() <= 9 && std::all_of(w.begin(), w.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        });
        const int ms = digits ? std::stoi(w) : 0;
        if (ms < 1 || ms > 5000) {
            error = "ms must be 1..5000, got '" + w + "'";
            return false;
        }
        b.ms = ms;
    }
    record.bindings.push_back(b);
    return true;
}

std::string write_binding_sections(const PlaySettings& settings) {
    std::string out;
    for (uint8_t p = 0; p < 6; ++p) {
        out += "\n[bindings." + std::string(binding_profile_name(p)) + "]\n";
        for (const Binding& b : settings.bindings) {
            if (b.profile != p) continue;
            const std::string name = input_display_name(b.input);
            // An input without a display name is left out, since its line would have nothing
            // before the "=".
            if (name.empty()) continue;
            out += name + " = " + action_info(b.action).name;
            // The time is the third word, so a non-zero time forces the trigger out as well;
            // without it the parser would take the number for a trigger name.
            if (b.trigger != kTriggerPress || b.ms != 0) out += " " + std::string(trigger_name(b.trigger));
            if (b.ms != 0) out += " " + std::to_string(b.ms);
            out += "\n";
        }
    }
    return out;
}

std::vector<std::string> binding_section_names() {
    std::vector<std::string> names;
    for (uint8_t p = 0; p < 6; ++p)
        names.push_back(normalise_name(std::string("bindings.") + binding_profile_name(p)));
    return names;
}

const ControlsProfile& build_controls_profile() {
    // Static because the returned profile holds pointers into text and bindings, which must
    // outlive the call.
    static ControlsProfile profile;
    static std::string text;
    static std::vector<FactoryBinding> bindings;
    static std::once_flag once;
    std::call_once(once, [] {
        text = "[meta]\ndefaults_rev = " + std::to_string(kRevision) + "\n\n[bindings.all]\n";
        for (const Factory& f : kFactory) {
            text += std::string(f.input) + " = " + action_info(f.action).name + "\n";
            bindings.push_back({kRevision, 0, f.input, f.action});
        }
        profile.factory_text = text.c_str();
        profile.revision = kRevision;
        // Taken after the last push_back: growth of the vector moves its elements and would leave
        // an earlier pointer dangling.
        profile.bindings = bindings.data();
        profile.binding_count = static_cast<uint32_t>(bindings.size());
    });
    return profile;
}

} // namespace zelk::hid
