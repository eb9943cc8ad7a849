/*
 * Checks that a set-up can write its folders and takes lock files that keep a second launcher out.
 * claim_setup_folders makes and tests the folders first, then locks, and returns the locks in a
 * shared object whose lifetime is the claim. setup_lock_free tries the same lock file from
 * outside, so both must use the same name.
 */
#include "setup/folder_claim.h"

#include <algorithm>
#include <system_error>

#include "dump_check.h"
#include "file_io.h"
#include "game_ini.h"
#include "layout.h"
#include "text.h"

namespace tervalis::setup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLockName = "setup.lock";

// fs::equivalent sees through links and different spellings but fails when a path does not exist;
// the comparison of normalised text is the answer for that case.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    return a.lexically_normal() == b.lexically_normal();
}

// What the player can do about a folder the set-up cannot write.
std::string write_advice(const fs::path& folder, const fs::path& game_dir, bool package) {
    if (package && same_folder(folder, launcher_dir()))
        return "unpack the release package into a folder of your own, or choose a Run folder you can write "
               "to in Settings, Launcher.";
    if (same_folder(folder, game_dir)) return "choose a Run folder you can write to in Settings, Launcher.";
    return "choose a repository folder you can write to (a checkout of your own) in Settings, Launcher.";
}

} // namespace

std::vector<fs::path> setup_write_folders(const fs::path& repo, const fs::path& game_dir, bool package) {
    std::vector<fs::path> folders;
    // A game folder that is the repository or its "work" folder is listed once, so a checkout
    // gives two or three folders and a package one.
    if (!package) folders = {repo, repo / "work"};
    if (std::none_of(folders.begin(), folders.end(),
                     [&](const fs::path& f) { return same_folder(f, game_dir); }))
        folders.push_back(game_dir);
    return folders;
}

bool setup_lock_free(const fs::path& folder) {
    // try_lock has three outcomes: an error, no lock because someone holds it, or a lock. Only the
    // middle one means busy. A lock gained here lives just until the return.
    const auto lock = platform::FileLock::try_lock(folder / kLockName);
    return !lock || lock.value().has_value();
}

std::optional<std::string> start_problem(const Layout& layout) {
    if (auto problem = runtime_problem()) return problem;
    return ini_paths_problem(layout);
}

Result<std::shared_ptr<FolderClaim>> claim_setup_folders(const fs::path& repo, const fs::path& game_dir,
                                                         bool package) {
    using R = Result<std::shared_ptr<FolderClaim>>;
    const std::vector<fs::path> folders = setup_write_folders(repo, game_dir, package);
    for (const fs::path& folder : folders) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        Status writable = ec ? Status::failure(ec.message()) : check_folder_writable(folder);
        if (!writable)
            return R::failure("Set up cannot write to " + slash_path(folder) + " (" + writable.error() +
                              "): " + write_advice(folder, game_dir, package));
    }
    // The work folder (where setup.log is) and the game folder: two launchers
    // of one checkout share the first, two of one game the second.
    std::vector<fs::path> lock_folders{package ? game_dir : repo / "work"};
    // The folders exist by now, so links to the same place are recognised. One folder is locked
    // once, or the set-up would run into its own lock.
    if (!same_folder(lock_folders.front(), game_dir)) lock_folders.push_back(game_dir);
    // Locks gathered so far belong to this vector; if the second folder is refused, returning lets
    // go of the first.
    std::vector<platform::FileLock> locks;
    for (const fs::path& folder : lock_folders) {
        auto lock = platform::FileLock::try_lock(folder / kLockName);
        if (!lock)
            return R::failure("Set up cannot write to " + slash_path(folder) + " (" + lock.error() +
                              "): " + write_advice(folder, game_dir, package));
        if (!lock.value())
            return R::failure("Another launcher is setting this game up in " + slash_path(folder) +
                              ": wait for it to finish, then try again.");
        locks.push_back(std::move(*lock.value()));
    }
    return std::make_shared<FolderClaim>(std::move(locks));
}

} // namespace tervalis::setup
