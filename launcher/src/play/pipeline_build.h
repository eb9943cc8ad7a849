// The launcher's side of the pipeline pre-build: Tervalis.exe started in its
// pre-build mode, its status file polled into "building" records, a stop asked
// through the stop file (the process tree ended 20 s later), and one sentence
// at the end. Also the readers that decide whether a pre-build is due.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "platform/file_lock.h"

namespace tervalis::play {

inline constexpr const char* kStatusFile = "pipeline_build.txt";
inline constexpr const char* kStopFile = "pipeline_build.txt.stop";
inline constexpr const char* kBuildLog = "pipeline_build.log";

struct PipelineStatus {
    std::string state;
    std::string message;
    uint64_t done = 0;
    uint64_t total = 0;
    uint64_t built = 0;
    uint64_t failed = 0;
    double seconds = 0.0;
};

struct PipelineBuildJob {
    std::filesystem::path game_dir;
    std::filesystem::path exe;
    std::filesystem::path launcher_dir;
    bool force = false;
    std::optional<bool> then_play; // present: start the game afterwards, minimizing when true
    std::function<void(const PipelineStatus&)> on_finished;
    // The run folder's lock (claim_run_folder), held by the run's child and
    // handed on to the game it plays next.
    std::shared_ptr<platform::FileLock> run_lock;
    // The grace between the stop request and ending the tree; tests shorten it.
    std::chrono::milliseconds stop_grace{20000};
};

PipelineStatus parse_pipeline_status(std::string_view text);
// None when the file cannot be read as UTF-8 text.
std::optional<PipelineStatus> read_pipeline_status(const std::filesystem::path& game_dir);
// The sentence for the final status; `code` none when there is no exit code.
std::string pipeline_result_sentence(const PipelineStatus& status, bool stop_requested,
                                     std::optional<int> code);

// Driver versions: the registry tool's "DriverVersion REG_SZ value" lines
// (Windows), or each device's driverInfo of `vulkaninfo --summary` (here).
std::vector<std::string> reg_driver_versions(std::string_view output);
std::vector<std::string> vulkaninfo_driver_versions(std::string_view output);
// Sorted by bytes, duplicates dropped, joined with ","; none when empty.
std::optional<std::string> join_driver_versions(std::vector<std::string> versions);
std::optional<std::string> gpu_driver_version();

// "Tervalis.log"'s modification time in whole seconds since 1970; 0 when missing.
uint64_t log_mtime(const std::filesystem::path& folder);

// Emits the "building" record.
void report_pipeline_progress(App& app, const std::string& message, uint64_t done, uint64_t total);

// The body of one run, on the caller's thread.
void run_pipeline_build(App& app, PipelineBuildJob job);

} // namespace tervalis::play
