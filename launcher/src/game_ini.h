// The writer of the launcher-owned keys of Tervalis.ini in the game folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "layout.h"
#include "result.h"

namespace tervalis {

struct ManagedKey {
    std::string section;
    std::string key;
    std::string value;
    bool operator==(const ManagedKey&) const = default;
};

inline constexpr const char* kGameIniHeader =
    "; Tervalis.ini: settings of Tervalis.exe. Every key is described in runtime/docs/CONFIG.md. "
    "The launcher writes [fs], [aoc] and [nvn] paths.\n";

// "Tervalis.ini" in the game folder; a missing one is first made from an
// old-named "qorn.ini" there (written through ".tmp" and a rename, so a failed
// move leaves nothing behind and is tried again at the next call).
std::filesystem::path game_ini_path(const std::filesystem::path& game_dir);
std::vector<ManagedKey> managed_ini_paths(const Layout& layout);
// Why a managed path cannot be stored in Tervalis.ini so that the game reads
// it back (a line break, or a double quote beside ";" or "#"): one sentence
// naming the folder the player chose and what to choose instead; none when
// every path can be stored. Set-up asks before any tool runs.
std::optional<std::string> ini_paths_problem(const Layout& layout);
// Brings the managed keys up to date; writes only when something changed.
Status write_game_ini(const std::filesystem::path& game_dir, const Layout& layout);

} // namespace tervalis
