/*
 * Answers the page's update commands. Starting an update checks the request, claims the shared
 * status as "running" and hands a job to a detached thread, so the answer comes back before the
 * update ends. That thread's job holds the same shared state, through which the cancel command
 * reaches it. A restart launches the program first and ends this one only when that worked.
 */
#include "update/update_commands.h"

#include <thread>

#include "layout.h"
#include "platform/process.h"
#include "platform/tool_names.h"
#include "update/self_update.h"

namespace tervalis::update {

namespace fs = std::filesystem;

Answer do_check_update(App&, const CommandArgs&) {
    const auto result = fetch_latest_release(running_version(), package_tools_dir().has_value());
    // The question was fine: a release host that fails or cannot be reached is the server's side.
    return result ? Answer::json(*result) : Answer::upstream_error(result.error());
}

Answer do_start_update(App& app, const CommandArgs& a) {
    const Release release = release_from_json(a[0]);
    if (!package_tools_dir())
        return Answer::error("Updates are for the release package. In a checkout, use git.");
    if (release.asset_url.empty())
        return Answer::error("Release " + release.version + " has no package for this system yet.");
    if (app.setup->get_status().state == "running")
        return Answer::error("Setup is running. Wait for it or pause it first.");
    if (app.play.get().state == "running") return Answer::error("The game is running. Close it first.");
    {
        // Check and claim share one lock: of two requests arriving together, the second finds
        // "running" and is refused.
        std::lock_guard lock(app.update->mutex);
        if (app.update->status.state == "running") return Answer::error("An update is already running.");
        // A fresh record, so nothing from an earlier run's status shows through.
        UpdateStatus start;
        start.state = "running";
        start.phase = "download";
        start.message = "Starting";
        start.version = release.version;
        app.update->status = start;
    }
    const auto game = current_game_dir();
    // Without a known game folder the launcher's own stands in. An older release is allowed only
    // by a JSON true as second argument; missing or of another type counts as false.
    UpdateJob job{.hub = &app.events,
                  .launcher_dir = launcher_dir(),
                  .game_dir = game ? *game : launcher_dir(),
                  .release = release,
                  .shared = app.update,
                  .running_version = running_version(),
                  .allow_older = a.size() > 1 && a[1].is_boolean() && a[1].get<bool>()};
    // Cleared before the thread starts, or a cancel left from an earlier run would reach this one.
    app.update->cancel = false;
    std::thread(update_thread, std::move(job)).detach();
    return Answer::json(nullptr);
}

Answer do_cancel_update(App& app, const CommandArgs&) {
    app.update->cancel = true;
    return Answer::json(nullptr);
}

Answer do_restart_launcher(App& app, const CommandArgs&) {
    const fs::path folder = launcher_dir();
    const platform::ToolNames& names = platform::kToolNames;
    fs::path program = folder / std::string(names.launcher_exe);
    std::error_code ec;
    // The old name is used only if the new one is absent and the old exists. With neither, the
    // error below names the new one.
    if (!fs::exists(program, ec) && fs::exists(folder / std::string(names.old_launcher_exe), ec))
        program = folder / std::string(names.old_launcher_exe);
    platform::ChildLaunch launch;
    launch.program = program.string();
    launch.cwd = folder.string();
    launch.capture_output = false;
    launch.lower_priority = false;
    const auto child = platform::start_child(launch);
    if (!child) return Answer::error("cannot start " + program.string() + ": " + child.error());
    if (app.end_application) app.end_application();
    return Answer::json(nullptr);
}

} // namespace tervalis::update
