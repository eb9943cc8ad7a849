// The set-up's folders and tool paths for both layouts (checkout and release
// package). Pure functions of the Layout, apart from modified_time.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "layout.h"

namespace tervalis {

std::filesystem::path exefs_dir(const Layout& layout);
std::filesystem::path game_exe_path(const Layout& layout);
std::filesystem::path setup_log_path(const Layout& layout);
std::filesystem::path setup_python_path(const Layout& layout);
std::filesystem::path harness_path(const Layout& layout);
std::filesystem::path spirv_dir(const Layout& layout);
std::filesystem::path bc7_cache_dir(const Layout& layout);

std::filesystem::path lift_build_dir(const std::filesystem::path& repo);
// The recompiled library of one module in lift_build_dir.
std::string lifted_lib_name(std::string_view module);
std::filesystem::path checkout_exe_path(const std::filesystem::path& repo);
std::filesystem::path tools_python_path(const std::filesystem::path& folder);
std::filesystem::path game_path(const Layout& layout, std::initializer_list<std::string_view> names);

std::optional<std::filesystem::file_time_type> modified_time(const std::filesystem::path& path);

// The per-user local data folder, or the installed-programs folder, joined
// with a relative path; the relative path alone (or the platform default
// folder) when the variable is missing.
std::filesystem::path local_app_data_path(const std::filesystem::path& relative);
std::filesystem::path program_files_path(const std::filesystem::path& relative);

} // namespace tervalis
