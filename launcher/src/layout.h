// Where things are: the repository, the game folder, the dump's folders and
// whether the launcher runs from a release package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dump_check.h"
#include "launcher_config.h"
#include "result.h"
#include "status_records.h"

namespace tervalis {

struct Layout {
    std::filesystem::path repo;
    std::filesystem::path exefs;
    std::filesystem::path romfs;
    std::filesystem::path game_dir;
    std::optional<std::filesystem::path> dlc;
    std::optional<std::filesystem::path> package_tools; // present exactly in release package mode
};

// Replaces the launcher executable's path, for embedding hosts and tests;
// none restores the real one.
void set_launcher_exe_path(std::optional<std::filesystem::path> exe);
std::optional<std::filesystem::path> launcher_exe_path();

std::filesystem::path launcher_dir();
std::optional<std::filesystem::path> package_tools_dir();
// The sentence for a release package that was not extracted whole: the launcher's folder holds
// files only a package has (its runtime, its tools) but lacks what package mode runs, so it is
// neither a package nor a checkout. None for a whole package, a checkout or an install.
std::optional<std::string> incomplete_package();
// The prefix when the launcher runs as `cmake --install` left it (PREFIX/bin, beside the
// installed runtime or its headers), outside a release package; none otherwise.
std::optional<std::filesystem::path> install_prefix();
// What the launcher is, for --report: "release package", "installed in PREFIX" or "checkout".
std::string install_kind();
// The runtime library the game must load, where the launcher ships it: beside the launcher in
// a release package, in the prefix's library folder when installed; none in a checkout (the
// checkout's game build links its own).
std::optional<std::filesystem::path> runtime_library_path();
// The folder of `runtime_library_path` when the library is there: the game is started with it
// first on the loader's search path.
std::optional<std::filesystem::path> runtime_library_dir(const std::filesystem::path& launcher_folder);
// The sentence for a runtime library missing from where the launcher ships it; none when it
// is there or the launcher ships none.
std::optional<std::string> runtime_problem();
bool is_repo(const std::filesystem::path& folder);
std::optional<std::filesystem::path> find_repo_dir(const LauncherConfig& config);
// Fails with `repo_problem` when no repository is found.
Result<std::filesystem::path> find_repo(const LauncherConfig& config);
// Why no repository was found, in the one sentence every screen shows: the folder looked at
// (the repository setting, else the nearest checkout of this project above the launcher, else
// the launcher's folder) and the files it lacks.
std::string repo_problem(const LauncherConfig& config);
std::filesystem::path game_dir_for(const std::string& game_dir_setting, const std::filesystem::path& repo);
Result<std::filesystem::path> current_game_dir();
Result<std::filesystem::path> nup_dump_dir(const LauncherConfig& config);
uint32_t build_jobs(uint32_t jobs);
uint32_t build_jobs(uint32_t jobs, unsigned logical_processors);
std::vector<SupportedBuild> supported_builds(const std::filesystem::path& repo);
Result<Layout> load_layout(const LauncherConfig& config);

Status mods_guard(const PlayState& play, setup::Shared& setup);
Result<LauncherConfig> mods_browse_guard();

} // namespace tervalis
