/*
 * Runs the game as a child process in its pipeline-building mode and turns what it writes to a
 * status file into game status records. run_pipeline_build clears the control files, starts the
 * child, polls it until it ends or is killed, settles a final status, calls on_finished and then
 * emits the closing sentence. The child's output is not captured, so progress and result come back
 * through read_pipeline_status and the exit code. The driver readers reduce tool output to one
 * comparable string, and log_mtime gives a whole-second time; the play commands use both to decide
 * whether a build is due.
 */
#include "play/pipeline_build.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "events.h"
#include "file_io.h"
#include "platform/process.h"
#include "platform/tool_names.h"
#include "play/game_watch.h"
#include "setup/step_child.h"
#include "text.h"

namespace tervalis::play {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kNoResult = "ended without a result";
constexpr const char* kStopped = "The pipeline build stopped; what was built is kept.";

// The whole value must be one finite number: "12.5" gives 12.5, while "12.5s", "nan" and an empty
// value give 0.0. This keeps NaN and infinity from the status file out of llround in
// pipeline_result_sentence.
double parse_double(std::string_view v) {
    double out = 0.0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(out)) return 0.0;
    return out;
}

std::string code_text(std::optional<int> code) {
    return code ? std::to_string(*code) : std::string("none");
}

// Replaces the child's file with four keys, so built, failed and seconds read back as 0 from a
// file written here.
void write_final_status(const fs::path& path, const PipelineStatus& s) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "state: " << s.state << "\ndone: " << s.done << "\ntotal: " << s.total
        << "\nmessage: " << s.message << "\n";
}

// The error_code overload keeps a missing file from being an error; other failures are dropped as
// well.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

GameStatus building(const std::string& message, uint64_t done, uint64_t total) {
    GameStatus s;
    s.state = "building";
    s.message = message;
    s.done = done;
    s.total = total;
    return s;
}

} // namespace

// Unknown keys and lines without a colon are skipped, absent keys keep their defaults, and the
// last of several equal keys wins.
PipelineStatus parse_pipeline_status(std::string_view text) {
    PipelineStatus s;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a newline runs to the end of the text; `at` then becomes size + 1,
        // which ends the loop.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        at = end + 1;
        // Splitting at the first colon keeps later ones in the value: "message: error: x" gives
        // the message "error: x".
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        const uint64_t number = parse_u64(value).value_or(0);
        if (key == "state")
            s.state = value;
        else if (key == "message")
            s.message = value;
        else if (key == "done")
            s.done = number;
        else if (key == "total")
            s.total = number;
        else if (key == "built")
            s.built = number;
        else if (key == "failed")
            s.failed = number;
        else if (key == "seconds")
            s.seconds = parse_double(value);
    }
    return s;
}

std::optional<PipelineStatus> read_pipeline_status(const fs::path& game_dir) {
    const auto text = read_file(game_dir / kStatusFile);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return parse_pipeline_status(*text);
}

// The recorded state decides first; stop_requested matters when the state is none of the known
// words. With built 120, seconds 61.6 and failed 2, "done" gives "Pipelines built: 120 in 62 s (2
// could not be built)." An error message starting with kNoResult is the one run_pipeline_build
// makes up itself, so it gets the sentence that names the log.
std::string pipeline_result_sentence(const PipelineStatus& s, bool stop_requested, std::optional<int> code) {
    const std::string no_result = "The pipeline build ended without a result (exit code " + code_text(code) +
                                  "). See " + kBuildLog + ".";
    const std::string built =
        std::to_string(s.built) + " in " + std::to_string(std::llround(s.seconds)) + " s";
    if (s.state == "done")
        return s.failed == 0
                   ? "Pipelines built: " + built + "."
                   : "Pipelines built: " + built + " (" + std::to_string(s.failed) + " could not be built).";
    if (s.state == "ready") return "Pipelines are already built for this GPU and driver.";
    if (s.state == "stopped") return kStopped;
    if (s.state == "error")
        return s.message.starts_with(kNoResult) ? no_result : "The pipeline build failed: " + s.message;
    return stop_requested ? kStopped : no_result;
}

std::vector<std::string> reg_driver_versions(std::string_view output) {
    std::vector<std::string> out;
    const std::string text = sanitize_utf8(output);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto w = split_words(line);
        if (w.size() < 3 || w[0] != "DriverVersion" || w[1] != "REG_SZ") continue;
        // Joining the remaining words with single spaces keeps a value of several words whole and
        // evens out its spacing.
        std::vector<std::string> rest(w.begin() + 2, w.end());
        out.push_back(join(rest, " "));
    }
    return out;
}

std::vector<std::string> vulkaninfo_driver_versions(std::string_view output) {
    std::vector<std::string> out;
    const std::string text = sanitize_utf8(output);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::string_view l = trim(line);
        if (!l.starts_with("driverInfo")) continue;
        // 10 is the length of "driverInfo". The "=" has to follow next, so a longer key that
        // merely starts the same way is passed over.
        l = trim(l.substr(10));
        if (!l.starts_with('=')) continue;
        std::vector<std::string> words;
        for (std::string_view w : split_words(l.substr(1)))
            words.emplace_back(w);
        if (!words.empty()) out.push_back(join(words, " "));
    }
    return out;
}

std::optional<std::string> join_driver_versions(std::vector<std::string> versions) {
    // unique drops neighbouring duplicates, so the sort has to come first. It also makes the
    // string independent of the order in which devices are listed: "b", "a", "b" gives "a,b".
    std::sort(versions.begin(), versions.end());
    versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
    if (versions.empty()) return std::nullopt;
    return join(versions, ",");
}

// None means the version is unknown; pipelines_stale then skips its driver check and
// record_pipeline_build keeps the recorded driver.
std::optional<std::string> gpu_driver_version() {
    const std::string_view tool = platform::kToolNames.driver_query;
    if (tool == "reg") {
        const auto out = setup::standard_output(
            std::string(tool),
            {"query",
             "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}", "/s",
             "/v", "DriverVersion"});
        return out ? join_driver_versions(reg_driver_versions(*out)) : std::nullopt;
    }
    const auto out = setup::standard_output(std::string(tool), {"--summary"});
    return out ? join_driver_versions(vulkaninfo_driver_versions(*out)) : std::nullopt;
}

uint64_t log_mtime(const fs::path& folder) {
    std::error_code ec;
    const auto t = fs::last_write_time(folder / "Tervalis.log", ec);
    if (ec) return 0;
    // to_sys moves the time to the system clock, which counts from 1970. A time before that is
    // negative and becomes 0, as the unsigned cast would otherwise make it huge.
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(t).time_since_epoch());
    return since.count() < 0 ? 0 : static_cast<uint64_t>(since.count());
}

void report_pipeline_progress(App& app, const std::string& message, uint64_t done, uint64_t total) {
    emit_game_status(app.play, app.events, building(message, done, total));
}

void run_pipeline_build(App& app, PipelineBuildJob job) {
    const fs::path status_path = job.game_dir / kStatusFile;
    const fs::path stop_path = job.game_dir / kStopFile;
    // A status left by an earlier run could be read as this run's result if the child wrote
    // nothing, and an old stop file would stand as a stop request.
    remove_quietly(status_path);
    remove_quietly(stop_path);

    platform::ChildLaunch launch = game_command(job.exe, job.game_dir, job.launcher_dir);
    hold_while_running(launch, job.run_lock);
    launch.capture_output = false; // the run reports through its status file and log only
    // Both file names are relative, while the launcher reads the status from game_dir, so the
    // child must resolve them against that folder.
    for (const char* a : {"--build-pipelines", "--status", kStatusFile, "--log", kBuildLog})
        launch.args.emplace_back(a);
    launch.env.emplace_back("ZELK_LOG", kBuildLog);
    if (job.force) launch.args.emplace_back("--force");

    PipelineStatus final_status;
    bool stop_requested = false;
    std::optional<int> code;
    const auto child = platform::start_child(launch);
    if (!child) {
        final_status.state = "error";
        final_status.message = "could not start " + game_name() + ": " + child.error();
    } else {
        uint64_t shown_done = 0, shown_total = 0;
        Clock::time_point stop_at;
        for (;;) {
            const auto ended = platform::child_end(child->pid, false);
            // A failed query leaves the loop with no exit code; an empty value means the child is
            // still running.
            if (!ended) break;
            if (ended.value()) {
                code = ended.value()->code;
                break;
            }
            // The stop_requested guard lets the stop file be written once and the grace count from
            // the first request.
            if (!stop_requested && app.pipeline_stop.load()) {
                std::ofstream(stop_path, std::ios::binary | std::ios::trunc) << "stop\n";
                stop_requested = true;
                stop_at = Clock::now();
                report_pipeline_progress(app, "Stopping the pipeline build...", shown_done, shown_total);
            }
            // Once a stop is asked, the status file is no longer polled, so "Stopping..." is not
            // overwritten by a later count.
            if (stop_requested) {
                if (Clock::now() - stop_at >= job.stop_grace) {
                    platform::kill_process_tree(child->pid);
                    if (const auto gone = platform::child_end(child->pid, true); gone && gone.value())
                        code = gone.value()->code;
                    break;
                }
            } else if (const auto s = read_pipeline_status(job.game_dir);
                       s && s->state == "running" && s->total != 0 &&
                       (s->done != shown_done || s->total != shown_total)) {
                // Remembering the last shown pair keeps an unchanged file from emitting the same
                // record every 200 ms.
                shown_done = s->done;
                shown_total = s->total;
                report_pipeline_progress(app,
                                         "Building pipelines: " + std::to_string(shown_done) + " of " +
                                             std::to_string(shown_total),
                                         shown_done, shown_total);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        platform::reap_child(child->pid);
        // Read after the child has ended, so that its last write is seen.
        final_status = read_pipeline_status(job.game_dir).value_or(PipelineStatus{});
    }
    remove_quietly(stop_path);
    // A child that died midway leaves "running", "starting" or no file at all. The file gets a
    // settled state instead, which pipelines_stale reads later; a message from the child is kept.
    if (final_status.state.empty() || final_status.state == "running" || final_status.state == "starting") {
        final_status.state = stop_requested ? "stopped" : "error";
        if (final_status.message.empty())
            final_status.message = std::string(kNoResult) + " (exit code " + code_text(code) + ")";
        write_final_status(status_path, final_status);
    }
    // Called before the closing record goes out, so whoever acts on that record finds the settings
    // already updated.
    if (job.on_finished) job.on_finished(final_status);
    // The folder is free once the end is told, unless the game is started next on it.
    launch.inherit.clear();
    // With then_play the lock is kept and passed to start_game, leaving no moment in which the
    // folder is unclaimed.
    if (!job.then_play) job.run_lock.reset();
    GameStatus end;
    end.message = pipeline_result_sentence(final_status, stop_requested, code);
    emit_game_status(app.play, app.events, std::move(end));
    // The build's outcome is not looked at here: the game also starts after a failed or stopped
    // build.
    if (job.then_play) {
        if (Status started = start_game(app, job.exe, job.game_dir, job.launcher_dir, *job.then_play,
                                        std::move(job.run_lock));
            !started) {
            GameStatus failed;
            failed.state = "exited";
            failed.crashed = true;
            failed.message = started.error();
            emit_game_status(app.play, app.events, std::move(failed));
        }
    }
}

} // namespace tervalis::play
