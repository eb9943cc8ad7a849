// The two read-only commands behind the Play and Setup screens and the page's
// game art: where the repository, the run folder and the game are, and the
// bytes of the dump's layout archives.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "command_router.h"
#include "launcher_config.h"
#include "result.h"

namespace tervalis {

// The layout archives the page may ask for, exactly as written.
inline constexpr std::array<std::string_view, 4> kLayoutNames = {"Title.arc", "CommonMenu.arc", "Common.arc",
                                                                 "Textures/Common.arc"};

// The overview record's JSON text, members in their fixed order.
std::string overview_json(const LauncherConfig& config);

// The dump's RomFS roots in search order: romfs, base/romfs, then each
// update's romfs in listing order.
std::vector<std::filesystem::path> romfs_roots(const std::filesystem::path& dump);

// One layout archive of the dump, unpacked when it is stored as ".zst".
Result<std::string> read_game_layout(const LauncherConfig& config, const std::string& name);

// A whole zstd stream (one or more frames) unpacked into memory.
Result<std::string> unzstd(std::string_view packed);

Answer do_get_overview(App& app, const CommandArgs& a);
Answer do_read_game_layout(App& app, const CommandArgs& a);

} // namespace tervalis
