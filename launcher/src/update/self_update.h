// The self-update: download the release package with curl, verify its
// SHA-256, unpack it with tar into "update/stage", swap its files into the
// launcher folder (everything replaced goes to "update/old", a failure rolls
// every move back), then ask the package's build script whether the game
// must be built again.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "events.h"
#include "result.h"
#include "status_records.h"
#include "update/release_check.h"

namespace tervalis::update {

struct UpdateJob {
    const EventHub* hub = nullptr; // none: nothing is sent
    std::filesystem::path launcher_dir;
    std::filesystem::path game_dir;
    Release release;
    std::shared_ptr<Shared> shared;
    // A release older than this one is refused unless the player asked for it.
    std::string running_version;
    bool allow_older = false;
};

// Sets and sends the running stages of one job.
class StageReporter {
  public:
    StageReporter(const EventHub* hub, Shared& shared) : hub_(hub), shared_(shared) {}
    void set(const std::string& phase, uint64_t done, uint64_t total, const std::string& message);
    // Replaces the whole record, then sends it.
    void finish(UpdateStatus status);
    bool cancelled() const { return shared_.cancel.load(); }

  private:
    const EventHub* hub_;
    Shared& shared_;
};

// Runs the whole update and ends by storing and sending the final status.
void update_thread(UpdateJob job);

// 64 lower-case hexadecimal digits, or "cannot read <path>: <error>".
Result<std::string> sha256_file(const std::filesystem::path& path);

Result<std::filesystem::path> unpack_release(StageReporter& stage, const std::filesystem::path& archive,
                                             const std::filesystem::path& stage_dir);
// One move of the swap, in the order they run. aside: a file of the launcher
// folder the package no longer has goes to "old"; replace: the launcher's file
// is kept in "old" and the package's file renamed over it; add: the package's
// file is renamed into place.
struct SwapStep {
    enum class Op { aside, replace, add };
    Op op;
    std::filesystem::path rel;
};
// The record written to "update/swap.journal" before the first move and
// removed after the last one.
struct SwapJournal {
    std::string version;
    std::filesystem::path root; // the package root in "update/stage"
    std::vector<SwapStep> steps;
};
SwapJournal plan_swap(const std::filesystem::path& launcher_dir, const std::filesystem::path& root);
std::filesystem::path swap_journal_path(const std::filesystem::path& launcher_dir);
Result<SwapJournal> read_swap_journal(const std::filesystem::path& file);
// Undoes whatever part of the journal's steps has run, judging each by where
// its files are; can run again after being cut short itself.
Status roll_back_swap(const std::filesystem::path& launcher_dir, const std::filesystem::path& old_dir,
                      const SwapJournal& journal);
Status install_release(const std::filesystem::path& launcher_dir, const std::filesystem::path& root,
                       const std::filesystem::path& old_dir, const std::string& version = {});
// At start: a swap that a crash or a kill cut short is rolled back. None when
// there was none; else the status to show (the journal stays, and so does
// "update/old", when the roll-back could not finish).
std::optional<UpdateStatus> recover_interrupted_swap(const std::filesystem::path& launcher_dir);
Status move_aside(const std::filesystem::path& launcher_dir, const std::filesystem::path& old_dir,
                  const std::filesystem::path& rel);
// Retries while the system says the file is in use (access denied, busy, a
// running program): waits of 100, 200, 400, 800 and 1600 ms.
std::error_code rename_retrying(const std::filesystem::path& from, const std::filesystem::path& to);
std::vector<std::filesystem::path> list_files_recursive(const std::filesystem::path& folder);

struct RebuildCheck {
    bool rebuild = false;
    std::string reason;
};
Result<RebuildCheck> rebuild_check(const std::filesystem::path& launcher_dir,
                                   const std::filesystem::path& game_dir);

// The rename every swap goes through; tests replace it to make one fail.
using RenameFn = std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>;
void set_rename_for_tests(RenameFn rename); // empty: the system's
// Called before each move of the swap (tests end the process there).
void set_swap_hook_for_tests(std::function<void()> before_each_move);

} // namespace tervalis::update
