// Start-up of Tervalis-launcher: the choice of run mode, the clean-up after a
// self-update, the application context and the window-event listener.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "assets.h"

namespace tervalis {

inline constexpr const char* kNoGameGiven =
    "No game files were given: --prepare needs --game <your dump folder or .nup file>.";
inline constexpr const char* kRunFailed = "error while running the launcher";
inline constexpr int kContextFailedExit = 101;

// "--prepare" anywhere after the program path.
bool wants_headless_prepare(const std::vector<std::string>& args);

// Rolls back a self-update's swap that was cut short, then removes
// update/old, update/stage, the ".part" files in update and then update itself
// when empty (all of it kept when the roll-back could not finish). Every
// failure is ignored. Answers the status that tells the player about a swap
// it met.
std::optional<UpdateStatus> clean_update_leftovers(const std::filesystem::path& launcher_folder);
// The clean-up, only when the launcher runs from a release package.
std::optional<UpdateStatus> clean_after_self_update();

struct WindowSpec {
    const char* label = "main";
    const char* page = "index.html";
    const char* title = "Tervalis";
    int width = 1080;
    int height = 720;
    int min_width = 860;
    int min_height = 560;
};

struct AppContext {
    const char* product = "Tervalis";
    const char* exe_name = "Tervalis-launcher";
    const char* version;
    const char* identifier;
    WindowSpec window;
    std::span<const Asset> assets;
};

// The image server of the mod site, allowed for pictures.
inline constexpr const char* kModImageOrigin = "https://images.gamebanana.com";
// The page's security policy; `ipc_origin` is the local HTTP address of the
// shell's command channel.
std::string content_security_policy(const std::string& ipc_origin);

AppContext make_app_context();
// Builds the context on its own 8 MiB thread; false when that failed.
bool build_app_context(AppContext& out);

// The window has been destroyed: stop the set-up's child processes and tell
// the set-up to stop. A running game is left alone.
void on_window_destroyed(App& app);

} // namespace tervalis
