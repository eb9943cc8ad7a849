#pragma once
// What the menu pages ask of the in-game menus: the text lookup, the translation loader, an
// action row and the status line. The loader reads locale files unless a test installs its own.
#include <functional>
#include <string>

namespace zelk::ui {

// The translation of a menu text, or the text itself.
const char* translate(const char* text);
// The menus' text table: cleared before a language is chosen, filled by the loader.
void clear_menu_translations();
void load_menu_translations(const std::string& path);
// The menus install their loader here; tests install a recorder.
void set_menu_translation_loader(std::function<void(const std::string&)> loader);

// A row that does something when activated; help shows on hover.
bool action_row(const char* label, const char* help);
// The line under the menus, shown for a while.
void show_menu_status(const std::string& text, double seconds);
std::string menu_status_text();

} // namespace zelk::ui
