// One set-up run: the RomFS check, then every step of the layout's list whose
// done-check fails, each outside tool as a child. Ends "done", "error" or
// "cancelled"; a cancelled run resumes at the first unfinished step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "events.h"
#include "layout.h"
#include "status_records.h"

namespace tervalis::setup {

inline constexpr uint64_t kRomfsFiles = 252686;
inline constexpr const char* kSetupFinished = "Setup finished. Press Play.";
inline constexpr const char* kSetupPaused = "Paused. Set up continues where it stopped.";
inline constexpr const char* kNoTranslatorAddress =
    "This launcher was built without the shader translator's repository address, so it cannot fetch the "
    "translator's sources; put them in the folder named by TRANSLATOR_DIR and press Set up again.";

using StatusCallback = std::function<void(const SetupStatus&)>;
using LogCallback = std::function<void(const std::vector<std::string>&)>;

struct RunInputs {
    Shared& shared;
    Layout layout;
    uint32_t jobs = 1;
    StatusCallback on_status;
    LogCallback on_log;
    std::string translator_address; // the build setting; empty: none
};

// The build setting naming the translator's Git repository (may be empty).
std::string translator_address();

SetupStatus run_setup(const RunInputs& inputs);
SetupStatus run_setup(Shared& shared, const Layout& layout, uint32_t jobs, StatusCallback on_status,
                      LogCallback on_log);
// The set-up thread's body: runs the set-up with callbacks that emit the
// "setup-status" and "setup-log" events, then emits the final status.
void setup_thread(const EventHub& hub, const Layout& layout, Shared& shared, uint32_t jobs);

std::filesystem::path translator_source_dir(const std::optional<std::string>& env_value,
                                            const std::filesystem::path& repo);
std::string powershell_path();
std::string git_missing_message();

struct RomfsCount {
    uint64_t files = 0;
    uint64_t bytes = 0;
    bool stopped = false;
};
// Counts the files below the folder, depth first, without following or
// counting links; unreadable folders and entries are skipped. After every 4096
// entries `keep_going` gets the file count so far and may stop the walk.
RomfsCount count_romfs_files(const std::filesystem::path& romfs,
                             const std::function<bool(uint64_t files)>& keep_going = {});

// The set-up's first check: a RomFS with fewer than 95 % of the expected files is incomplete.
bool romfs_complete(uint64_t files, uint64_t expected);
// Names the game folder's Tervalis.ini, which need not exist yet, for the switch.
std::string romfs_incomplete_message(const std::string& romfs, uint64_t files, uint64_t expected,
                                     const std::filesystem::path& game_dir);

// The expected RomFS file count: the variable, else the INI key, else the
// default; none turns the check off.
std::optional<uint64_t> expected_romfs_files(const std::optional<std::string>& env_value,
                                             const std::filesystem::path& game_dir);

} // namespace tervalis::setup
