#pragma once
// Where save data lives: [fs] save_dir, or a "save" folder of the runtime under the user's data
// folder when the key is unset or blank. A relative value is taken from the game folder (the
// folder of the INI in use, else the executable's), never from the current folder, so a game
// started from anywhere finds the same saves.
#include <filesystem>
#include <optional>
#include <string>

namespace zelk::services {

// The rule itself, for any inputs: setting as read (may be blank), the game folder, and the
// XDG_DATA_HOME and HOME variables (empty optional when unset).
std::filesystem::path resolve_save_dir(const std::string& setting, const std::filesystem::path& game_folder,
                                       const std::optional<std::string>& xdg_data_home,
                                       const std::optional<std::string>& home);

// The folder of the INI file in use; the executable's folder when no INI is in use.
std::filesystem::path game_folder();

// The save data folder in use, absolute (not created here).
std::filesystem::path save_folder();

} // namespace zelk::services
