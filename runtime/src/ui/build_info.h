#pragma once
// The block of build information the Game tab's About section and the settings panel show: the
// build, and every folder and file in use as an absolute path a player can copy.
#include <string>

namespace zelk::ui {

void draw_build_info(const std::string& settings_path);
void path_row(const char* label, const std::string& path, const char* note);
// Absolute against the current folder; the path unchanged when that fails; empty stays empty.
std::string absolute_path(const std::string& path);
std::string exefs_path_shown();
std::string shader_cache_shown();
// The running executable's folder; empty when unknown or when its path is 520 bytes or longer.
std::string exe_parent_folder();
const char* source_revision();

} // namespace zelk::ui
