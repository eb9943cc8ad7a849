#pragma once
// The [tweaks] rows of "controls.ini": the start-up and menu options, then the six colour
// options, written after the [camera] section and read back by the controls.ini parser.
#include <string>

#include "hid/play_settings.h"

namespace zelk::hid {

// The colour rows' keys, in record order.
extern const char* const kColourKeys[PlaySettings::kColourRows];

void write_play_row(const char* key, const std::string& value, std::string& out);
void write_tweaks_rows(const PlaySettings::Tweaks& tweaks, std::string& out);
std::string write_colour_rows(const PlaySettings::Colour (&colours)[PlaySettings::kColourRows]);
std::string format_rgb(const PlaySettings::Colour& colour);
// One [tweaks] line into the record; known is false for a key that is not a tweaks row.
bool read_tweaks_row(const std::string& key, const std::string& value, PlaySettings& s, bool& known,
                     std::string& error);

} // namespace zelk::hid
