// The page's set-up commands: setup_status, start_setup, cancel_setup and
// skip_pipelines, and the owner of the set-up thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json_read.h"
#include "result.h"
#include "status_records.h"

namespace tervalis {
struct App;
}

namespace tervalis::setup {

// Owns the one set-up thread of the process. Ending it (at exit) cancels the
// run, ends its child's tree and waits for the thread.
class Worker {
  public:
    explicit Worker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void start(std::function<void()> body);

  private:
    std::shared_ptr<Shared> shared_;
    std::mutex mutex_;
    std::thread thread_;
};

inline constexpr const char* kSetupAlreadyRunning = "Setup is already running.";
inline constexpr const char* kCompatNote =
    "This processor has no FMA3 (Intel before Haswell, AMD before Piledriver), so Set up builds the "
    "compatible "
    "version of the game for it. It plays the same, a little slower in busy scenes.";

ojson setup_status(App& app);
Result<ojson> start_setup(App& app);
ojson cancel_setup(App& app);
ojson skip_pipelines(App& app);

// The outside build tools of a checkout, for the Set up screen.
ojson tool_check();
// A folder pattern with one "*" in its last-but-any component ("/usr/lib/llvm-*/bin"):
// the folders that exist, the highest number in place of the "*" first.
std::vector<std::filesystem::path> expand_version_folders(const std::string& pattern);
// The major version in "clang version N..." output, or none.
std::optional<int> clang_major_version(std::string_view version_output);

} // namespace tervalis::setup
