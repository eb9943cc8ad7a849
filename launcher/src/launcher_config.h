// LauncherConfig: the launcher's own settings, kept in "launcher.json" in the
// per-user settings folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"

namespace tervalis {

struct LauncherConfig {
    std::string repo_dir;
    std::string dump_dir;
    std::string game_dir;
    uint32_t jobs = 0;
    bool minimize_on_play = false;
    bool skip_update_check = false;
    std::string runner;
    std::string lang;
    bool game_art = false;
    bool build_pipelines = false;
    std::string pipelines_driver;
    uint64_t pipelines_cold_log = 0;
    bool mods_browse = false;
    std::string mods_registry;

    bool operator==(const LauncherConfig&) const = default;
};

// Strict reader: one JSON object; known keys once each and of their type.
Result<LauncherConfig> parse_launcher_config(std::string_view text);
// One member a line, all fourteen keys, no final line break.
std::string write_launcher_config(const LauncherConfig& config);

// "<settings folder>/<application id>/launcher.json"; creates the folder.
Result<std::filesystem::path> config_path();

// Never fails: a missing file gives the defaults. A file that is present but
// refused also gives the defaults; it is first copied to "launcher.json.bad"
// (so the next save cannot lose it) and the reason is logged.
LauncherConfig load_config();
Status save_config(const LauncherConfig& config);

} // namespace tervalis
