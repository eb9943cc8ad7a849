// The page's commands over the game and its pipelines (play, build_pipelines),
// the package import, the Steam pair and the file openers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "command_router.h"
#include "launcher_config.h"
#include "layout.h"
#include "play/pipeline_build.h"

namespace tervalis::play {

inline constexpr const char* kSetupRunningPlay = "Setup is running. Wait for it or pause it first.";
inline constexpr const char* kSetupRunningImport = "Setup is running. Pause it first.";
inline constexpr const char* kSetupNotFinished = "Setup is not finished: open Setup and press Set up.";

// Whether the recorded pipelines need a pre-build before play.
bool pipelines_stale(const std::filesystem::path& game_dir, const std::filesystem::path& exe,
                     const std::optional<std::string>& driver, const LauncherConfig& config);

// Starts a pre-build thread (refusing while the game is busy or the executable
// is missing); its end records the driver and the log time in the settings.
Status start_pipeline_build(App& app, const Layout& layout, const std::optional<std::string>& driver,
                            bool force, std::optional<bool> then_play);

Answer do_play(App& app, const CommandArgs& a);
Answer do_build_pipelines(App& app, const CommandArgs& a);
Answer do_import_nup(App& app, const CommandArgs& a);
Answer do_steam_status(App& app, const CommandArgs& a);
Answer do_add_to_steam(App& app, const CommandArgs& a);
Answer do_open_setup_log(App& app, const CommandArgs& a);
Answer do_open_game_file(App& app, const CommandArgs& a);
Answer do_open_game_dir(App& app, const CommandArgs& a);
Answer do_open_mods_dir(App& app, const CommandArgs& a);
Answer do_mods_open(App& app, const CommandArgs& a);
Answer do_mods_open_page(App& app, const CommandArgs& a);

} // namespace tervalis::play
