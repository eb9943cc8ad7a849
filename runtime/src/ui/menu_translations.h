#pragma once
// Locale files of the menus ("locales/<language>.ini" beside the executable): key and
// translation pairs put into the menu text table when their printf formats read exactly the
// same arguments.
#include <string>

namespace zelk::ui {

struct FormatSignature {
    std::string entries; // one entry a conversion: stars, length modifiers, conversion character
    bool uses_n = false; // a %n conversion (it writes to memory)
    bool unsafe = false; // a positional argument or a conversion printf reads in its own way
};
FormatSignature format_signature(const std::string& text);

// Reads the file into the menu text table and logs what was loaded and dropped; a file that
// cannot be opened changes nothing and logs nothing.
void load_translations(const std::string& path);
// The running executable's folder without the trailing separator; empty when unknown or when
// the path is 260 bytes or longer.
std::string exe_folder();

} // namespace zelk::ui
