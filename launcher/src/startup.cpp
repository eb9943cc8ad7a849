/*
 * Holds the pieces the launcher needs around its main run: recognising the headless mode, clearing
 * up after a self-update, building the application context and reacting to the closed window. They
 * share no state of their own; the last one works on the App's set-up state.
 */
#include "startup.h"

#include <cstdio>
#include <system_error>

#include "layout.h"
#include "platform/big_stack.h"
#include "platform/process.h"
#include "setup/step_child.h"
#include "update/self_update.h"
#include "version.h"

namespace tervalis {

namespace fs = std::filesystem;

bool wants_headless_prepare(const std::vector<std::string>& args) {
    // Only the exact word counts; "--prepare=x" does not.
    for (const std::string& a : args)
        if (a == "--prepare") return true;
    return false;
}

std::optional<UpdateStatus> clean_update_leftovers(const fs::path& launcher_folder) {
    const fs::path update = launcher_folder / "update";
    std::error_code ec;
    if (!fs::is_directory(update, ec)) return std::nullopt;
    // Has to come before the removals below, because undoing a swap may need what they delete.
    auto recovered = update::recover_interrupted_swap(launcher_folder);
    // A swap that could not be undone keeps everything it may still need.
    if (fs::exists(fs::symlink_status(update::swap_journal_path(launcher_folder), ec))) return recovered;
    fs::remove_all(update / "old", ec);
    fs::remove_all(update / "stage", ec);
    for (fs::directory_iterator it(update, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        // Separate error codes keep a failure on one entry from ending the loop, which stops on
        // ec.
        std::error_code type_ec;
        if (p.extension() == ".part" && !it->is_directory(type_ec)) {
            std::error_code rm_ec;
            fs::remove(p, rm_ec);
        }
    }
    fs::remove(update, ec); // only succeeds once it is empty
    return recovered;
}

std::optional<UpdateStatus> clean_after_self_update() {
    if (!package_tools_dir()) return std::nullopt;
    return clean_update_leftovers(launcher_dir());
}

std::string content_security_policy(const std::string& ipc_origin) {
    // Scripts have no entry of their own and fall back to default-src, the launcher's own pages.
    return std::string("default-src 'self'; img-src 'self' data: ") + kModImageOrigin +
           "; media-src 'self'; style-src 'self' 'unsafe-inline'; connect-src ipc: " + ipc_origin;
}

AppContext make_app_context() {
    // version and identifier have no default value and are indeterminate until assigned here.
    AppContext c;
    c.version = kLauncherVersion;
    c.identifier = kApplicationId;
    c.assets = embedded_assets();
    return c;
}

bool build_app_context(AppContext& out) {
    return platform::run_on_thread_with_stack(8u << 20, [&] { out = make_app_context(); });
}

void on_window_destroyed(App& app) {
    // The flag is set before the kill, so it is already visible when the child's end is noticed.
    app.setup->cancel_requested.store(true);
    setup::kill_child_tree(*app.setup);
}

} // namespace tervalis
