// The line parser of "controls.ini" and the upgrade of older files to the game's current
// defaults revision.
#include "hid/play_settings_parser.h"

#include "core/config.h"
#include "hid/bindings.h"
#include "hid/input_names.h"
#include "hid/play_settings_tables.h"

#include <cctype>
#include <vector>

namespace zelk::hid {
namespace {

std::string trim(std::string_view s) {
    return std::string(trim_ini(s));
}
std::string lower(const std::string& s) {
    return to_lower_ascii(s);
}

// The views point into the given text, which must outlive them. There is at least one line, and a
// text that ends in a newline gives an empty last one.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string_view::npos; pos = nl + 1)
        lines.push_back(text.substr(pos, nl - pos));
    lines.push_back(text.substr(pos));
    return lines;
}

// A line of a binding section that stands for a binding even though it starts like a comment
// or a header: the text before its last "=" names an input.
bool binding_despite_start(const std::string& line) {
    // Searching from the end keeps a "=" in the input's own name on the left: "= = jump" splits at
    // the second one.
    const size_t eq = line.rfind('=');
    return eq != std::string::npos &&
           parse_bound_input(trim(std::string_view(line).substr(0, eq))).has_value();
}

// The first "#" or ";" after a blank that is not the line's first character ends the line.
std::string strip_inline_comment(const std::string& line) {
    // The scan starts at the second character, so a trimmed line never comes back empty and the
    // caller can read line[0]. "a = b # c" becomes "a = b", while "a = b#c" stays whole.
    for (size_t i = 1; i < line.size(); ++i)
        if ((line[i] == '#' || line[i] == ';') && (line[i - 1] == ' ' || line[i - 1] == '\t'))
            return trim(line.substr(0, i));
    return line;
}

void add_note(std::string& note, const std::string& entry) {
    if (!note.empty()) note += ", ";
    note += entry;
}

// Only rows newer than the file's revision count: for a file of revision 2, a row of revision 3 is
// considered and one of revision 2 is not, so a binding the player removed does not return.
void add_new_factory_bindings(PlaySettings& record, int32_t file_revision, std::string& note) {
    const ControlsProfile& profile = controls_profile();
    for (uint32_t i = 0; i < profile.binding_count; ++i) {
        const FactoryBinding& f = profile.bindings[i];
        if (f.revision <= file_revision) continue;
        const auto input = parse_bound_input(f.input);
        if (!input) continue;
        // An input already bound in that profile keeps its binding, whatever its action. Rows
        // added by this loop count too, so of two new rows with the same input and profile only
        // the first is added.
        bool bound = false;
        for (const Binding& b : record.bindings)
            if (b.profile == f.profile && b.input == *input) bound = true;
        if (bound) continue;
        record.bindings.push_back({*input, f.profile, f.action, kTriggerPress, 0});
        add_note(note, input_display_name(*input) + " = " + action_info(f.action).name + " in [bindings." +
                           binding_profile_name(f.profile) + "]");
    }
}

void apply_changed_defaults(PlaySettings& record, int32_t file_revision, std::string& note) {
    const ControlsProfile& profile = controls_profile();
    // Each row sees the result of the earlier ones. With changes 1 to 2 and then 2 to 3, an
    // untouched 1 ends as 3; in reverse order it would stop at 2.
    for (uint32_t i = 0; i < profile.change_count; ++i) {
        const DefaultsChange& c = profile.changes[i];
        const Section section = section_id(lower(c.section));
        if (c.revision <= file_revision || section == Section::none) continue;
        const std::string key = lower(c.key);
        PlaySettings old_copy = record, new_copy = record;
        bool known = false;
        std::string error;
        if (!apply_play_setting(section, key, c.old_value, old_copy, known, error) || !known) continue;
        // Setting the old default on a copy and comparing the full written texts shows whether the
        // record still holds it, without a getter for each key.
        if (write_play_settings_text(record) != write_play_settings_text(old_copy))
            continue; // the player changed it
        if (!apply_play_setting(section, key, c.new_value, new_copy, known, error) || !known) continue;
        record = std::move(new_copy);
        add_note(note, std::string(c.key) + " = " + c.new_value + " in [" + c.section + "]");
    }
}

// The state is outside until the first header, and ignored after a header whose section or binding
// profile is unknown.
enum class Where { outside, ignored, known, bindings };

} // namespace

void line_error(size_t line_index, const std::string& message, std::string& error) {
    error = "line " + std::to_string(line_index + 1) + ": " + message;
}

bool parse_play_settings(std::string_view text, PlaySettings& target, std::string& error) {
    PlaySettings record;
    default_play_settings(record);
    if (!parse_play_settings_into(text, record, error, true)) return false;
    target = std::move(record);
    return true;
}

// After a failure the lines before the bad one stay applied to the record; parse_play_settings
// shields its caller from that with a local record.
bool parse_play_settings_into(std::string_view text, PlaySettings& record, std::string& error,
                              bool top_level) {
    const std::vector<std::string_view> lines = split_lines(text);
    bool has_bindings = false;
    // The main loop needs this beforehand: one binding header, even of an unknown profile, makes
    // the file's bindings replace the factory set instead of adding to it.
    for (std::string_view l : lines)
        if (lower(trim(l)).rfind("[bindings.", 0) == 0) has_bindings = true;
    if (has_bindings) {
        record.bindings.clear();
    } else if (top_level) {
        PlaySettings factory;
        default_play_settings(factory);
        const ControlsProfile& profile = controls_profile();
        std::string factory_error;
        // Passing false for top_level stops the recursion after one level, even if the factory
        // text has no binding section. Only the bindings of the result are used.
        if (!parse_play_settings_into(profile.factory_text ? profile.factory_text : "", factory,
                                      factory_error, false)) {
            error = "internal: factory bindings do not parse: " + factory_error;
            return false;
        }
        record.bindings = std::move(factory.bindings);
    }

    Where where = Where::outside;
    Section section = Section::none;
    uint8_t profile = 0;
    bool deadzone_seen = false, right_deadzone_seen = false;
    for (size_t n = 0; n < lines.size(); ++n) {
        std::string line = trim(lines[n]);
        if (line.empty()) continue;
        const bool in_bindings = where == Where::bindings;
        if (line[0] == '#' || line[0] == ';') {
            if (!in_bindings || !binding_despite_start(line)) continue;
        } else if (line[0] == '[' && in_bindings && binding_despite_start(line)) {
            // a binding of the "[" key
        } else {
            line = strip_inline_comment(line);
            if (line[0] == '[') {
                if (line.back() != ']') {
                    line_error(n, "section header without ']'", error);
                    return false;
                }
                // A lone "[" has failed the check above, so size() - 2 cannot wrap.
                const std::string name = lower(trim(std::string_view(line).substr(1, line.size() - 2)));
                if (name.rfind("bindings.", 0) == 0) {
                    const auto p = find_binding_profile(name.substr(9));
                    where = p ? Where::bindings : Where::ignored;
                    profile = p.value_or(0);
                } else {
                    section = section_id(name);
                    where = section == Section::none ? Where::ignored : Where::known;
                }
                continue;
            }
        }
        // Tested before the search for "=", so lines of unknown sections may have any form. Lines
        // ahead of the first header still need a "=", though they are then dropped.
        if (where == Where::ignored) continue;
        const size_t eq = in_bindings ? line.rfind('=') : line.find('=');
        if (eq == std::string::npos) {
            line_error(n, "expected 'key = value', got '" + line + "'", error);
            return false;
        }
        if (where == Where::outside) continue;
        std::string message;
        if (in_bindings) {
            if (!parse_binding_line(line, profile, record, message)) {
                line_error(n, message, error);
                return false;
            }
            continue;
        }
        const std::string key = lower(trim(std::string_view(line).substr(0, eq)));
        const std::string value = trim(std::string_view(line).substr(eq + 1));
        bool known = false;
        if (!apply_play_setting(section, key, value, record, known, message)) {
            line_error(n, message, error);
            return false;
        }
        if (section == Section::pad && known) {
            deadzone_seen |= key == "deadzone";
            right_deadzone_seen |= key == "right_deadzone";
        }
    }
    // Done after the loop so that the order of the two keys does not matter: deadzone alone sets
    // both values, and a right_deadzone line keeps its own.
    if (deadzone_seen && !right_deadzone_seen) record.pad.right_deadzone = record.pad.deadzone;

    const int32_t current = controls_profile().revision;
    // Both steps compare with the file's revision, so defaults_rev is raised only after them.
    if (has_bindings && record.defaults_rev < current) {
        std::string note;
        add_new_factory_bindings(record, record.defaults_rev, note);
        apply_changed_defaults(record, record.defaults_rev, note);
        record.defaults_rev = current;
        record.upgraded = true;
        record.upgrade_note = note;
    } else if (!has_bindings && top_level) {
        record.defaults_rev = current;
    }
    return true;
}

} // namespace zelk::hid
