#pragma once
// Reading and writing "controls.ini": the line parser (first error ends the parse, with its
// line number), the per-key readers with their messages, the defaults-revision upgrade, and the
// writer that gives the full text of a record.
#include "hid/play_settings.h"

#include <string>
#include <string_view>

namespace zelk::hid {

enum class Section : uint8_t {
    none,
    meta,
    mouse,
    pad,
    padmap,
    timing,
    display,
    audio,
    hdr,
    upscale,
    latency,
    picture,
    prompts,
    fps,
    console,
    aim,
    camera,
    tweaks
};
Section section_id(std::string_view lower_name);
const char* section_name(Section section);

// A fresh default record, the text parsed into it; the target takes it only on success.
bool parse_play_settings(std::string_view text, PlaySettings& target, std::string& error);
// Parses into the record in place; `top_level` for a file (the factory text is read inside).
bool parse_play_settings_into(std::string_view text, PlaySettings& record, std::string& error,
                              bool top_level);
// One key (lower case) of a section; false with a message when the value is refused; `known`
// false (and true returned) when the section has no such key.
bool apply_play_setting(Section section, const std::string& key, const std::string& value,
                        PlaySettings& record, bool& known, std::string& error);
// "line N: message" for the 0-based line index.
void line_error(size_t line_index, const std::string& message, std::string& error);

// The full text of controls.ini for a record.
std::string write_play_settings_text(const PlaySettings& settings);
std::string format_setting_number(double value);       // "%.9g"
std::string format_setting_number_exact(double value); // "%.9g" when it reads back the same, else "%.17g"

} // namespace zelk::hid
