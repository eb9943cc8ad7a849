#pragma once
// The build-pipelines mode that the launcher runs before play ("--build-pipelines"): only the
// device and the NVN back end are started, every recorded pipeline key is built into the
// pipeline cache file, progress goes to a status file and to standard output, a stop file
// ("<status>.stop") ends it early, and the exit code says how it ended: 0 done or nothing
// to do, 5 stopped, 1 error.
#include <cstdint>
#include <functional>
#include <string>

#include "gfx/nvn/pipelines/prewarm/recorded_build.h"

namespace zelk::nvn {

struct BuildStatus {
    std::string state = "starting";
    uint64_t done = 0, total = 0, keys = 0, built = 0, failed = 0;
    int threads = 0;
    double seconds = 0, median_ms = 0;
    std::string gpu, identity, message;
};

// The status file's text (CR and LF inside the texts become spaces).
std::string format_build_status(const BuildStatus& status);
// Writes through "<path>.tmp"; false when nothing was written (an empty path writes nothing).
bool build_status_file(const std::string& path, const BuildStatus& status);
std::string build_summary_line(const BuildStatus& status);

// What the mode needs of the layers above the graphics: the window, the device, the back end,
// the play layer's build entry and the runtime's end. The start-up fills it.
struct BuildModeHost {
    std::function<void()> load_play_settings;
    std::function<bool()> make_window; // the platform and a 320 x 180 window
    std::function<void()> destroy_window;
    std::function<bool(bool headless, std::string& error)> start_device;
    std::function<void()> destroy_device;
    std::function<bool()> install_back_end;
    std::function<void()> tear_down_back_end;
    std::function<std::string()> gpu_name;
    std::function<bool(const BuildRequest&, PipelineBuildResult&)> build; // play_build_pipelines
    std::function<void()> finish_runtime; // the platform's and the runtime's end
    std::function<void(int)> exit;        // ends the process
};

// The whole mode; ends through host.exit.
void build_pipelines_mode(const BuildModeHost& host);

} // namespace zelk::nvn
