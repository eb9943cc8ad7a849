// Entry names of archives from anywhere: only plain relative names that a
// Windows folder can hold as well.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tervalis::mods {

inline constexpr size_t kMaxNameBytes = 255;

// The relative path of an archive entry, or none when the name is unsafe.
std::optional<std::filesystem::path> safe_entry_path(std::string_view name);
// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9, before the first ".".
bool reserved_dos_name(std::string_view name);
// Removes every symbolic link below the folder; their targets are never touched.
void remove_links(const std::filesystem::path& folder);

} // namespace tervalis::mods
