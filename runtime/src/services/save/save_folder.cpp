/*
 * Chooses the save folder from the setting first, then the user's data folder, then the game
 * folder. save_folder() gathers the setting and the environment and passes them to
 * resolve_save_dir, which reads neither itself.
 */
#include "services/save/save_folder.h"

#include "core/config.h"
#include "platform/process.h"

namespace zelk::services {

namespace fs = std::filesystem;

fs::path resolve_save_dir(const std::string& setting, const fs::path& game,
                          const std::optional<std::string>& xdg_data_home,
                          const std::optional<std::string>& home) {
    const std::string value(trim_ini(setting));
    if (!value.empty()) {
        const fs::path p(platform::native_path(value));
        // The path is joined and tidied as text, so the folder need not exist: game /games/t with
        // p ../saves gives /games/saves.
        return (p.is_absolute() ? p : game / p).lexically_normal();
    }
    // The XDG base-directory rule: a relative XDG_DATA_HOME is ignored.
    fs::path data;
    if (xdg_data_home && !xdg_data_home->empty() && fs::path(*xdg_data_home).is_absolute())
        data = *xdg_data_home;
    else if (home && !home->empty())
        data = fs::path(*home) / ".local" / "share";
    else
        return (game / "save").lexically_normal();
    return (data / "Tervalis" / "save").lexically_normal();
}

fs::path game_folder() {
    std::error_code ec;
    const std::string ini = ini_path_in_use();
    // A bare file name has an empty parent path, so the INI's path is made absolute before its
    // folder is taken.
    if (!ini.empty()) return fs::absolute(fs::path(ini), ec).parent_path();
    const std::string exe = platform::executable_path();
    if (!exe.empty()) return fs::path(exe).parent_path();
    return fs::absolute(".", ec);
}

fs::path save_folder() {
    const std::string setting = get_string("fs", "save_dir", "");
    return resolve_save_dir(setting, game_folder(), platform::get_env("XDG_DATA_HOME"),
                            platform::get_env("HOME"));
}

} // namespace zelk::services
