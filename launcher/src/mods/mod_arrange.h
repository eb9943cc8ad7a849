// Changing installed mods: their order (two-digit folder prefixes), their
// part switches ("mod.ini") and their removal.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "result.h"

namespace tervalis::mods {

// The page's folder text as a path inside the mods folder, refusing anything
// that is not a mod folder there. Takes no lock.
Result<std::filesystem::path> resolve_mod_folder(const std::filesystem::path& game_dir,
                                                 const std::string& folder);

using RenameMap = std::map<std::string, std::string>;
Result<RenameMap> reorder_mods(const std::filesystem::path& game_dir, const std::vector<std::string>& order);
Result<std::string> set_mod_parts(const std::filesystem::path& game_dir, const std::string& folder,
                                  bool romfs, bool exefs);
Status delete_mod(const std::filesystem::path& game_dir, const std::string& folder);

// The rename steps of a reorder, so a test can stop between them.
struct ReorderHooks {
    bool stop_after_first_pass = false;
};
Result<RenameMap> reorder_mods(const std::filesystem::path& game_dir, const std::vector<std::string>& order,
                               const ReorderHooks& hooks);

} // namespace tervalis::mods
