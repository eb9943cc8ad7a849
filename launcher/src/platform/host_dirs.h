// Where the launcher itself lives and the per-user folders it writes to.
#pragma once

#include <filesystem>
#include <optional>

#include "result.h"

namespace tervalis::platform {

// Path of the running launcher executable, or none when it cannot be found.
std::optional<std::filesystem::path> executable_path();

// Base folder of per-user settings: the roaming application-data folder on
// Windows, $XDG_CONFIG_HOME (else ~/.config) here.
Result<std::filesystem::path> settings_base_dir();

// The logical processors the launcher may run on (its affinity), or 0 when the count cannot be
// read.
unsigned logical_processors();

} // namespace tervalis::platform
