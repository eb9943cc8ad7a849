// What a set-up makes sure of before it starts: that it can write every
// folder it writes, and that no other launcher is setting the same game up.
// The claim is held until the set-up ends; the system drops it when its
// launcher dies, however it dies.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "layout.h"
#include "platform/file_lock.h"
#include "result.h"

namespace tervalis::setup {

// The folders a set-up writes, from the layout's repository and game folder:
// the game folder in a release package; the repository, its work folder and
// the game folder in a checkout.
std::vector<std::filesystem::path> setup_write_folders(const std::filesystem::path& repo,
                                                       const std::filesystem::path& game_dir, bool package);

// What stops a set-up of this layout before any tool runs, in the sentence
// Play uses for it: the runtime the game's build links is missing from where
// the launcher ships it, or a path Tervalis.ini cannot store.
std::optional<std::string> start_problem(const Layout& layout);

class FolderClaim {
  public:
    explicit FolderClaim(std::vector<platform::FileLock> locks) : locks_(std::move(locks)) {}

  private:
    std::vector<platform::FileLock> locks_;
};

// Whether no launcher holds the set-up lock of this folder (the folder of
// setup.log): true too when the lock cannot even be made there, since then no
// set-up can be running in it.
bool setup_lock_free(const std::filesystem::path& folder);

// Makes the folders, checks that each can be written and locks the set-up's
// work folder and the game folder. Fails with one sentence: the folder that
// cannot be written and what to choose instead, or that another launcher is
// setting this game up.
Result<std::shared_ptr<FolderClaim>> claim_setup_folders(const std::filesystem::path& repo,
                                                         const std::filesystem::path& game_dir, bool package);

} // namespace tervalis::setup
