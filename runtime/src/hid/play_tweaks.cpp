/*
 * Turns the start-up, menu and colour options into "key = value" rows and reads such rows back
 * into a PlaySettings record. The writers append to or return text; read_tweaks_row takes one key
 * and value, tries the flags, the menu speed, the language and then the colour keys, and hands a
 * colour to read_colour. Both directions share kColourKeys and has_auto, so a colour's position
 * decides its key, its place in the record and the meaning of its state numbers.
 */
#include "hid/play_tweaks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/config.h"

namespace zelk::hid {

// The position is also the index into the record's colours and the argument of has_auto, so moving
// a key changes both its colour and whether it accepts auto.
const char* const kColourKeys[PlaySettings::kColourRows] = {"hud_tint",          "subtitle_colour",
                                                            "subtitle_outline",  "cursor_colour",
                                                            "map_marker_colour", "damage_text_colour"};

namespace {

// Entries 1..3 have an automatic state; the others are set or off.
bool has_auto(int entry) {
    return entry >= 1 && entry <= 3;
}

// An unknown word gives nothing rather than false, so the caller can report it.
std::optional<bool> read_flag(const std::string& v) {
    const std::string l = to_lower_ascii(v);
    if (l == "1" || l == "true" || l == "yes" || l == "on") return true;
    if (l == "0" || l == "false" || l == "no" || l == "off") return false;
    return std::nullopt;
}

bool read_part(const std::string& text, uint8_t& out) {
    // At most three digits keep atoi far from overflow: 007 passes, 256 fails the range check
    // below, and a sign is refused.
    if (text.empty() || text.size() > 3) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const int v = std::atoi(text.c_str());
    if (v > 255) return false;
    out = uint8_t(v);
    return true;
}

bool read_rgb(const std::string& v, PlaySettings::Colour& c) {
    // With no first comma b is npos as well, so the test below refuses both zero commas and one;
    // its second half refuses a third.
    size_t a = v.find(','), b = a == std::string::npos ? a : v.find(',', a + 1);
    if (b == std::string::npos || v.find(',', b + 1) != std::string::npos) return false;
    auto part = [](std::string s) {
        const size_t f = s.find_first_not_of(" \t"), l = s.find_last_not_of(" \t");
        return f == std::string::npos ? std::string() : s.substr(f, l - f + 1);
    };
    // The parts are read into a copy, so 10,20,999 leaves the caller's colour unchanged.
    PlaySettings::Colour out = c;
    if (!read_part(part(v.substr(0, a)), out.red) ||
        !read_part(part(v.substr(a + 1, b - a - 1)), out.green) ||
        !read_part(part(v.substr(b + 1)), out.blue))
        return false;
    c = out;
    return true;
}

// With an automatic state, 0 is auto, 1 is off and 2 is a colour; for the other entries 0 is off
// and 1 is a colour. The words change only the state and leave red, green and blue as they were.
bool read_colour(int entry, const std::string& key, const std::string& v, PlaySettings::Colour& c,
                 std::string& error) {
    const std::string l = to_lower_ascii(v);
    if (has_auto(entry)) {
        if (l == "auto" || l.empty()) return c.state = 0, true;
        if (l == "off") return c.state = 1, true;
        if (read_rgb(v, c)) return c.state = 2, true;
        error = key + " must be auto, off or R,G,B (0..255 each), got '" + v + "'";
        return false;
    }
    if (l == "off" || l == "none" || l.empty()) return c.state = 0, true;
    if (read_rgb(v, c)) return c.state = 1, true;
    error = key + " must be off or R,G,B (0..255 each), got '" + v + "'";
    return false;
}

} // namespace

void write_play_row(const char* key, const std::string& value, std::string& out) {
    out += std::string(key) + " = " + value + "\n";
}

void write_tweaks_rows(const PlaySettings::Tweaks& t, std::string& out) {
    write_play_row("skip_intro", t.skip_intro ? "1" : "0", out);
    write_play_row("skip_boot_logos", t.skip_boot_logos ? "1" : "0", out);
    write_play_row("fast_menus", t.fast_menus ? "1" : "0", out);
    // Clamped so that the row passes the 1..4 check in read_tweaks_row; a stored 9 is written as
    // 4.
    write_play_row("menu_speed", std::to_string(std::clamp(t.menu_speed, 1, 4)), out);
    write_play_row("language", t.language.empty() ? "auto" : t.language, out);
}

std::string format_rgb(const PlaySettings::Colour& c) {
    // The longest text, 255,255,255, needs 11 characters and the terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u,%u,%u", unsigned(c.red), unsigned(c.green), unsigned(c.blue));
    return buf;
}

std::string write_colour_rows(const PlaySettings::Colour (&colours)[PlaySettings::kColourRows]) {
    std::string out;
    for (int i = 0; i < PlaySettings::kColourRows; ++i) {
        const PlaySettings::Colour& c = colours[i];
        std::string v;
        // Mirrors the state numbers set by read_colour; a state outside them is written as auto or
        // off.
        if (has_auto(i))
            v = c.state == 1 ? "off" : c.state == 2 ? format_rgb(c) : "auto";
        else
            v = c.state == 1 ? format_rgb(c) : "off";
        write_play_row(kColourKeys[i], v, out);
    }
    return out;
}

// False means a known key with a bad value. An unknown key gives true with known cleared, so the
// caller must look at both.
bool read_tweaks_row(const std::string& key, const std::string& v, PlaySettings& s, bool& known,
                     std::string& error) {
    known = true;
    bool* flags[] = {&s.tweaks.skip_intro, &s.tweaks.skip_boot_logos, &s.tweaks.fast_menus};
    static constexpr const char* kFlags[] = {"skip_intro", "skip_boot_logos", "fast_menus"};
    for (int i = 0; i < 3; ++i) {
        if (key != kFlags[i]) continue;
        const auto b = read_flag(v);
        if (!b) {
            error = key + " must be 1/0 (or true/false, yes/no, on/off), got '" + v + "'";
            return false;
        }
        *flags[i] = *b;
        return true;
    }
    if (key == "menu_speed") {
        // Nine digits at most fit in an int; other text becomes 0, which the range check refuses.
        const bool digits =
            !v.empty() && v.size() < 10 && v.find_first_not_of("0123456789") == std::string::npos;
        const int n = digits ? std::atoi(v.c_str()) : 0;
        if (n < 1 || n > 4) {
            error = "menu_speed must be 1..4, got '" + v + "'";
            return false;
        }
        s.tweaks.menu_speed = n;
        return true;
    }
    if (key == "language") {
        // Stored as empty for auto, which write_tweaks_rows turns back into auto; other text keeps
        // its case.
        s.tweaks.language = to_lower_ascii(v) == "auto" ? "" : v;
        return true;
    }
    for (int i = 0; i < PlaySettings::kColourRows; ++i)
        if (key == kColourKeys[i]) return read_colour(i, key, v, s.colours[i], error);
    known = false;
    return true;
}

} // namespace zelk::hid
