/*
 * Runs one unattended build of the recorded pipelines and ends the process with a code.
 * BuildMode::run reads the settings, brings up the window, device and back end in that order,
 * hands the build two callbacks, and turns its result into a status, a printed line and an exit
 * code. The started callback switches the status to running, after which progress rewrites the
 * status file and prints at intervals; progress also watches for the stop file. Both ways out,
 * fail and the last line of run, go through end, which undoes just the layers that the three flags
 * say came up.
 */
#include "gfx/nvn/pipelines/pipeline_prebuild.h"

#include <chrono>
#include <cstdio>

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/pipelines/prewarm/list_files.h"
#include "platform/process.h"
#include "platform/process_counters.h"

namespace zelk::nvn {

using Clock = std::chrono::steady_clock;

namespace {

// The status file holds one field per line, so a line break inside a value would read as a further
// field.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

void print_line(const std::string& line, bool log) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
    if (log) log_text(LOG_INFO, "boot", "pipeline prebuild progress", line.c_str());
}

struct BuildMode {
    explicit BuildMode(const BuildModeHost& h) : host(h) {}
    const BuildModeHost& host;
    BuildStatus status;
    std::string status_path, stop_path;
    bool back_end = false, window = false, device = false;
    Clock::time_point last_write = Clock::now() - std::chrono::seconds(1);
    // Set one second back, so the very first progress call already looks for the stop file.
    Clock::time_point last_look = Clock::now() - std::chrono::seconds(1);

    void write_status() { build_status_file(status_path, status); }

    // Order matters: the back end goes before the device it runs on, and the device before its
    // window. A flag is set once its layer has started, so a failure halfway skips the layers that
    // did not come up.
    [[noreturn]] void end(int code) {
        if (!stop_path.empty()) platform::remove_file(stop_path);
        platform::ProcessMemory memory;
        platform::read_process_memory(memory);
        log_message(LOG_INFO, "boot", "build-pipelines: peak memory %.0f MiB (private commit, memory guard)",
                    double(memory.peak_working_set) / (1024.0 * 1024.0));
        // Written out before the teardown, so the log survives if a teardown call crashes.
        flush_log_now();
        if (back_end && host.tear_down_back_end) host.tear_down_back_end();
        if (device && host.destroy_device) host.destroy_device();
        if (window && host.destroy_window) host.destroy_window();
        if (host.finish_runtime) host.finish_runtime();
        flush_log_now();
        host.exit(code);
        platform::exit_process_now(code); // a host exit that returned
    }

    [[noreturn]] void fail(const std::string& message) {
        status.state = "error";
        status.message = message;
        write_status();
        print_line(build_summary_line(status), true);
        end(1);
    }

    void started(const PipelineBuildResult& r, int threads) {
        status.state = "running";
        status.keys = r.keys;
        status.total = r.to_build;
        status.threads = threads;
        status.identity = r.identity;
        write_status();
        last_write = Clock::now();
        char line[160];
        std::snprintf(line, sizeof line, "build-pipelines: start keys=%llu total=%llu threads=%d",
                      (unsigned long long)r.keys, (unsigned long long)r.to_build, threads);
        print_line(line, true);
    }

    // Returns false to ask the build to stop. A write needs the running state, 250 ms since the
    // last one and a changed count: calls at 100, 200 and 300 ms after the start write once, at
    // 300. Skipped counts are not lost, as run fills in the final figures.
    bool progress(uint64_t done, uint64_t total) {
        const auto now = Clock::now();
        if (status.state == "running" && now - last_write >= std::chrono::milliseconds(250) &&
            done != status.done) {
            status.done = done;
            status.total = total;
            write_status();
            last_write = now;
            char line[64];
            std::snprintf(line, sizeof line, "build-pipelines: %llu/%llu", (unsigned long long)done,
                          (unsigned long long)total);
            print_line(line, false);
        }
        // Outside the state test, so a stop also works before started was called; the interval
        // keeps file lookups to at most two a second.
        if (now - last_look >= std::chrono::milliseconds(500)) {
            last_look = now;
            if (!stop_path.empty() && platform::file_exists(stop_path)) return false;
        }
        return true;
    }

    [[noreturn]] void run();
};

void BuildMode::run() {
    status_path = get_string("boot", "build_pipelines_status", "pipeline_build.txt");
    // Without a status file there is nothing the launcher could name a stop file after.
    if (!status_path.empty()) {
        stop_path = status_path + ".stop";
        // A stop file left by an earlier run would end this build at the first look.
        platform::remove_file(stop_path);
    }
    write_status();
    if (!get_bool("boot", "nvn", true))
        fail("[boot] nvn is off: there is no graphics device to build pipelines with");
    const std::string gfx =
        get_string("boot", "gfx", get_bool("gfx", "headless", false) ? "headless" : "window");
    if (gfx == "none") fail("[boot] gfx is none: there is no graphics device to build pipelines with");
    if (get_string("nvn", "pipeline_cache", "pipeline_cache.bin").empty())
        fail("[nvn] pipeline_cache is empty: there is no pipeline cache file to build into");
    if (host.load_play_settings) host.load_play_settings();
    std::string error;
    if (gfx == "window") {
        window = host.make_window && host.make_window();
        if (window) {
            device = host.start_device(false, error);
            if (!device) {
                log_message(LOG_WARN, "boot",
                            "build-pipelines: the windowed device did not start (%s): trying headless",
                            error.c_str());
                host.destroy_window();
                window = false;
            }
        } else {
            log_message(LOG_WARN, "boot",
                        "build-pipelines: no window could be made: the device starts headless (on a PC with "
                        "two GPUs it may pick another one)");
        }
    }
    // Reached by the headless setting and by both window failures; a device that came up with the
    // window skips it.
    if (!device) {
        // Drops the windowed attempt's text, so a failure here reports the headless error.
        error.clear();
        device = host.start_device(true, error);
        if (!device) fail("graphics device: " + error);
    }
    if (!host.install_back_end()) fail("the NVN back end failed to start (see the log)");
    back_end = true;
    status.gpu = host.gpu_name ? host.gpu_name() : "";

    BuildRequest request;
    request.threads = int(get_int("boot", "build_pipelines_threads", 0));
    request.force = get_bool("boot", "build_pipelines_force", false);
    request.progress = [this](uint64_t done, uint64_t total) { return progress(done, total); };
    request.started = [this](const PipelineBuildResult& r, const BuildRequest&, int threads) {
        started(r, threads);
    };
    PipelineBuildResult r;
    const bool ok = host.build(request, r);
    // Copied before the result is tested, so an error status also names the keys, threads and
    // identity.
    status.keys = r.keys;
    status.threads = r.threads;
    status.identity = r.identity;
    if (!r.gpu.empty()) status.gpu = r.gpu;
    if (!ok) fail(r.message.empty() ? "the pipelines could not be built (see the log)" : r.message);
    // The throttled progress may have stopped short, say at 180 of 200, so the final count comes
    // from the result; failures count as done.
    status.done = r.built + r.failed;
    status.total = r.to_build;
    status.built = r.built;
    status.failed = r.failed;
    status.seconds = r.seconds;
    status.median_ms = r.median_ms;
    // nothing_to_do wins over stopped here, in the message and in the exit code. Failed pipelines
    // still end as done with code 0.
    status.state = r.nothing_to_do ? "ready" : r.stopped ? "stopped" : "done";
    if (r.nothing_to_do)
        status.message = r.keys ? "every recorded pipeline is already built for this GPU and driver"
                                : "no pipelines are recorded yet: play first";
    else if (r.stopped)
        status.message = "stopped: what was built is kept";
    else if (r.failed)
        status.message = std::to_string(r.failed) + " pipelines could not be built (" +
                         std::to_string(r.no_shader) +
                         " without a usable shader in the cache); the game builds those when it needs them";
    write_status();
    print_line(build_summary_line(status), true);
    end(r.stopped && !r.nothing_to_do ? 5 : 0);
}

} // namespace

std::string format_build_status(const BuildStatus& s) {
    char numbers[512];
    std::snprintf(numbers, sizeof numbers,
                  "state: %s\ndone: %llu\ntotal: %llu\nkeys: %llu\nbuilt: %llu\nfailed: %llu\nthreads: "
                  "%d\nseconds: %.1f\nmedian_ms: %.2f\n",
                  s.state.c_str(), (unsigned long long)s.done, (unsigned long long)s.total,
                  (unsigned long long)s.keys, (unsigned long long)s.built, (unsigned long long)s.failed,
                  s.threads, s.seconds, s.median_ms);
    // Appended as strings, so a long GPU name or message is not cut by the fixed buffer.
    return numbers + ("gpu: " + one_line(s.gpu)) + "\nidentity: " + one_line(s.identity) +
           "\nmessage: " + one_line(s.message) + "\n";
}

bool build_status_file(const std::string& path, const BuildStatus& status) {
    if (path.empty()) return false;
    const std::string text = format_build_status(status);
    return replace_file_contents(path, text.data(), text.size());
}

std::string build_summary_line(const BuildStatus& s) {
    // Built without the buffer below, which would cut a long message at 255 characters.
    if (s.state == "error") return "build-pipelines: error " + s.message;
    char line[256];
    if (s.state == "ready")
        std::snprintf(line, sizeof line, "build-pipelines: ready keys=%llu", (unsigned long long)s.keys);
    else
        std::snprintf(
            line, sizeof line,
            "build-pipelines: %s built=%llu failed=%llu total=%llu seconds=%.1f median_ms=%.2f threads=%d",
            s.state.c_str(), (unsigned long long)s.built, (unsigned long long)s.failed,
            (unsigned long long)s.total, s.seconds, s.median_ms, s.threads);
    return line;
}

void build_pipelines_mode(const BuildModeHost& host) {
    // The callbacks capture this object; it stays valid because run ends the process instead of
    // returning.
    BuildMode mode(host);
    mode.run();
}

} // namespace zelk::nvn
