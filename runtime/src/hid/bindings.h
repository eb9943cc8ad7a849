#pragma once
// The [bindings.<profile>] sections of "controls.ini": binding lines read and written, and this
// game's factory bindings.
#include "hid/controls_profile.h"
#include "hid/play_settings.h"

#include <string>
#include <string_view>

namespace zelk::hid {

// One line of a binding section (split at its last "="), appended to the record's bindings;
// false with the message.
bool parse_binding_line(std::string_view line, uint8_t profile, PlaySettings& record, std::string& error);

// The six sections "[bindings.<name>]", each with its bindings in list order.
std::string write_binding_sections(const PlaySettings& settings);

// The six section names ("bindings." and the profile name), lower case.
std::vector<std::string> binding_section_names();

} // namespace zelk::hid
