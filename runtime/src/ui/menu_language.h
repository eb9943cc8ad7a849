#pragma once
// Which translation the menus load: [gfx] ui_language, from "locales" beside the executable.
#include <string>

namespace zelk::ui {

// The menus call it once, the first time the settings menu is drawn.
void choose_menu_language();
// The file for a language setting and an executable path; empty when the menus stay in English
// or the path has no folder.
std::string menu_language_file(const std::string& setting, const std::string& exe_path);

} // namespace zelk::ui
