// Starting Tervalis.exe and watching it: the "game-status" records of a play,
// the report files a run left behind, and the one sentence that says how the
// run ended. Also the opener for folders and files the page asks to show.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "result.h"
#include "status_records.h"

namespace tervalis::play {

inline constexpr const char* kGameBusy = "The game is already running.";
inline constexpr const char* kAddToSteamRefusal =
    "Add to Steam is for Linux, where Steam runs Tervalis.exe with Proton.";
inline constexpr const char* kReportNames[] = {"Tervalis_crash.txt", "Tervalis_freeze.txt",
                                               "Tervalis_fatal.txt", "Tervalis.log"};

// The game program's file name on this system ("Tervalis.exe" on Windows): the
// launcher's sentences name the file the player has.
std::string game_name();

// "Tervalis.exe was not found at <path>. Run Set up first."
std::string exe_missing(const std::filesystem::path& exe);

// The executable with no arguments, in the working folder, with
// ZELK_LAUNCHER_DIR set, at the launcher's own priority; the runtime library
// the launcher ships (runtime_library_dir) comes first on the loader's path,
// from whatever folder the player put it in.
platform::ChildLaunch game_command(const std::filesystem::path& exe, const std::filesystem::path& cwd,
                                   const std::filesystem::path& launcher_dir);

// The run folder's lock ("play.lock"), held by the launcher and by the game it
// starts (the child inherits it) for as long as the game runs, so no launcher
// starts a second game on the folder, its saves and its log; the system drops
// it when the last of them ends. Refuses with "The game is already running in
// <folder>: ..." while one is held there; none when the folder cannot hold a
// lock file (the game then starts without one, as before).
Result<std::shared_ptr<platform::FileLock>> claim_run_folder(const std::filesystem::path& game_dir);

// Hands the run folder's lock to the child: it keeps the lock while it runs.
void hold_while_running(platform::ChildLaunch& launch, const std::shared_ptr<platform::FileLock>& lock);

// The four report files that exist, in the order crash, freeze, fatal, log; fresh
// when written at most 2 s before `start` or later.
std::vector<GameFile> report_files(const std::filesystem::path& game_dir,
                                   std::filesystem::file_time_type start);

// What the watcher knows once the process has gone.
struct RunEnd {
    std::optional<std::string> wait_error;
    std::optional<int> code; // none: ended by a signal
    std::vector<GameFile> files;
    std::string error_output; // the end of what the process wrote to standard error
};

// The last lines of a process's error output, for a sentence: valid UTF-8, blank
// lines dropped, the lines joined by single spaces, at most `limit` bytes (the end kept).
std::string error_output_words(std::string_view output, size_t limit = 600);

// The "exited" record: `crashed`, `files` and the sentence, from the run's end
// and the fresh reports in the game folder. `flavour` is the processor's build
// flavour (none when it fits none).
GameStatus exited_status(const RunEnd& end, const std::filesystem::path& game_dir,
                         const std::optional<std::string>& flavour);

// Refuses while the game or a pre-build runs (in this launcher, or in any
// launcher on the same run folder) and when the executable is missing;
// otherwise claims the status ("Starting Tervalis.exe...") and starts the
// watcher thread. `run_lock` is the run folder's lock when the caller holds it
// already (a pre-build that plays next); else it is claimed here.
Status start_game(App& app, const std::filesystem::path& exe, const std::filesystem::path& game_dir,
                  const std::filesystem::path& launcher_dir, bool minimize,
                  std::shared_ptr<platform::FileLock> run_lock = nullptr);

// Starts the system's opener (xdg-open here) with the path as its one argument
// and takes its verdict when it ends within `verdict` (it hands the path on and
// ends); one still running then counts as showing the path.
Status open_in_explorer(const std::string& path,
                        std::chrono::milliseconds verdict = std::chrono::milliseconds(2000));

} // namespace tervalis::play
