#pragma once
// Process-wide notices the overlay's diagnostics panel and the mods window show.
#include <string>

namespace zelk::services::fs {

void add_notice(const std::string& line);
// Every notice line, joined by "\n".
std::string notices_text();
// The mods window's notes: one line per mod that needs attention.
void add_mod_notice(const std::string& line);
std::string mod_notice_text();

} // namespace zelk::services::fs
