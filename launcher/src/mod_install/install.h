// Installing the picked candidates of a session into the mods folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace tervalis::mods {

struct Pick {
    std::string rel, name;
};

struct InstallReport {
    std::vector<std::string> names;
    bool needs_setup = false;
    std::optional<std::string> note;
};

Result<InstallReport> install_picks(const std::filesystem::path& game_dir, const std::string& session,
                                    const std::vector<Pick>& picks, bool win);
std::string install_report_json(const InstallReport& report);
// Copies a folder tree, links left out; adds each file's bytes to the progress.
Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

} // namespace tervalis::mods
