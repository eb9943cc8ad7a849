// The settings screen's file work: both INI files of the game folder read
// into flat maps, and the page's edits applied with the comment-keeping editor.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "json_read.h"
#include "result.h"

namespace tervalis {

struct SettingsEdit {
    std::string file; // "game" or "controls"; others are ignored
    std::string section;
    std::string key;
    std::string value;
};

ojson read_settings_in(const std::filesystem::path& game_dir);
// Game edits are written before the controls step may fail.
Status write_settings_in(const std::filesystem::path& game_dir, const std::vector<SettingsEdit>& edits);

// The commands' bodies over the game folder the launcher settings name.
Result<ojson> read_settings();
Status write_settings(const std::vector<SettingsEdit>& edits);

} // namespace tervalis
