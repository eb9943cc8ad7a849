#pragma once
// The lookup every menu text goes through before it is drawn: the stored translation, else the
// English text itself. The translation loader is the table's only writer; there is no lock
// (it is filled once on the drawing thread before the first lookup of a window frame).
#include <string>
#include <string_view>

namespace zelk::ui {

// The translation of `text` (also of its trimmed form), else `text` itself; null stays null.
const char* menu_text(const char* text);
// A copy without leading and trailing spaces, tabs, line feeds and carriage returns.
std::string trim_text(std::string_view text);

// The loader's side: empties the table, or sets one entry.
void clear_menu_text_table();
void set_menu_text(const std::string& key, const std::string& value);

} // namespace zelk::ui
