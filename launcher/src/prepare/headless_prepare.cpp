/*
 * Prepares the game from the command line, without a window, out of the dump or .nup package given
 * with --game, and returns 0 when the game is ready and 1 otherwise. run_headless_prepare checks
 * the machine, claims the folders, unpacks a package, loads the layout and then runs whatever
 * set-up steps remain. Progress is one rising scale, whose first tenth belongs to the unpacking
 * when there is any. The status and log callbacks share their state with a heartbeat thread, which
 * repeats the last progress during long silences and is joined before the result is printed.
 */
#include "prepare/headless_prepare.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cpu_flavour.h"
#include "dump_check.h"
#include "file_io.h"
#include "game_ini.h"
#include "ini.h"
#include "launcher_config.h"
#include "nup/nup_unpack.h"
#include "platform/host_dirs.h"
#include "platform/process.h"
#include "setup/folder_claim.h"
#include "setup/runner.h"
#include "setup/steps.h"
#include "startup.h"
#include "text.h"
#include "version.h"

namespace tervalis::prepare {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kDidNotFinish = "Set up did not finish. See setup.log in the game's folder.";
constexpr const char* kStopped = "Set up stopped before it finished. See setup.log in the game's folder.";
constexpr const char* kNotReady =
    "Set up ended, but the game is not ready. See setup.log in the game's folder.";
constexpr auto kHeartbeat = std::chrono::seconds(300);

void print_progress(double fraction, const std::string& text) {
    platform::print_console_line(progress_line(fraction, text));
}

void print_final_message(const std::string& text) {
    for (const std::string& line : final_message_lines(text))
        platform::print_console_line(line);
}

// The first match wins. "--game" as the last argument has no value and is passed over, while
// "--game=" gives an empty string; the caller refuses both alike.
std::optional<std::string> game_argument(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--game" && i + 1 < args.size()) return std::string(trim(args[i + 1]));
        if (args[i].starts_with("--game=")) return std::string(trim(std::string_view(args[i]).substr(7)));
    }
    return std::nullopt;
}

// The settings' job count; anything unreadable gives 0. The folder is not made.
uint32_t job_setting() {
    const auto base = platform::settings_base_dir();
    if (!base) return 0;
    const auto text = read_file(base.value() / kApplicationId / "launcher.json");
    if (!text) return 0;
    const auto config = parse_launcher_config(text.value());
    return config ? config->jobs : 0;
}

// A folder whose name ends in .nup is not a package, and the extension's case does not matter.
bool is_package(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && equals_folded(p.extension().string(), ".nup");
}

// The mutex guards the other fields. Each printed status or log line renews last_output, so the
// thread speaks up after real silence.
struct Heartbeat {
    std::mutex mutex;
    std::string text = "Starting";
    double fraction = 0;
    Clock::time_point last_output = Clock::now();
    std::condition_variable wake;
    bool stop = false;
};

// steps_seen counts changes of the step's name, and last_fraction does not fall.
struct HeadlessProgress {
    std::mutex mutex;
    std::string last_step;
    uint32_t steps_seen = 0;
    double last_fraction = 0;
    std::string last_text;
};

} // namespace

std::string progress_line(double fraction, const std::string& text) {
    // Written as a negation so that NaN, for which every comparison is false, also becomes 0.
    if (!(fraction >= 0)) fraction = 0;
    if (fraction > 1) fraction = 1;
    char number[16];
    std::snprintf(number, sizeof number, "%.3f", fraction);
    return std::string("progress ") + number + " " + text;
}

std::vector<std::string> final_message_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = trim(std::string_view(text).substr(at, end - at));
        if (!line.empty()) lines.emplace_back(line);
        at = end + 1;
    }
    if (lines.empty()) return {kDidNotFinish};
    // The first line is repeated at the end so that the main message is also the last thing
    // printed: "A", blank, "B" gives A, B, A.
    if (lines.size() > 1) lines.push_back(lines.front());
    return lines;
}

// Paths inside the game folder are made relative to it, so they still hold when the folder is
// moved. For the folder /g/T, "/g/T/mods" becomes "mods"; "/g/Tx/a" stays, because the prefix ends
// in a slash.
Status write_portable_ini(const fs::path& game_dir, const Layout& layout) {
    if (Status s = write_game_ini(game_dir, layout); !s) return s;
    const fs::path path = game_ini_path(game_dir);
    auto doc = ini_read_file(path);
    // The ini has been written by now; if it cannot be read back, its absolute paths stay and this
    // still counts as success.
    if (!doc) return {};
    std::string prefix = slash_path(game_dir);
    // Stripping first leaves exactly one slash at the end, whether or not the folder's path came
    // with one.
    while (prefix.ends_with('/'))
        prefix.pop_back();
    prefix += '/';
    bool changed = false;
    for (const ManagedKey& k : managed_ini_paths(layout)) {
        const std::string value = replace_all(ini_get(*doc, k.section, k.key).value_or(""), "\\", "/");
        // The strict size test keeps a value equal to the prefix from becoming empty.
        if (value.size() > prefix.size() && value.starts_with(prefix)) {
            if (Status s = ini_set(*doc, k.section, k.key, value.substr(prefix.size())); !s) return s;
            changed = true;
        }
    }
    if (!changed) return {};
    return ini_write_text(path, ini_render(*doc));
}

namespace {

// Records the prepared dump in the window's settings, the rest of them kept.
Status remember_dump(const std::string& dump_dir) {
    LauncherConfig saved = load_config();
    const std::string path = slash_path(std::filesystem::path(std::string(trim(dump_dir))));
    if (saved.dump_dir == path) return {};
    saved.dump_dir = path;
    return save_config(saved);
}

} // namespace

int run_headless_prepare(const std::vector<std::string>& args) {
    const auto game = game_argument(args);
    if (!game || game->empty()) {
        print_final_message(kNoGameGiven);
        return 1;
    }
    if (const auto problem = cpu_problem()) {
        print_final_message(*problem);
        return 1;
    }
    // As Play says it, before anything is unpacked or built.
    if (const auto problem = runtime_problem()) {
        print_final_message(*problem);
        return 1;
    }
    const uint32_t jobs = job_setting();
    // Starts from default settings and takes just the job count from the saved ones, so the
    // folders saved by the window do not steer this run.
    LauncherConfig config;
    config.dump_dir = *game;
    config.jobs = jobs;
    // Held to the end: the package is unpacked into the game folder too.
    std::shared_ptr<setup::FolderClaim> claim;
    if (const auto repo = find_repo(config)) {
        auto claimed = setup::claim_setup_folders(repo.value(), game_dir_for(config.game_dir, repo.value()),
                                                  package_tools_dir().has_value());
        if (!claimed) {
            print_final_message(claimed.error());
            return 1;
        }
        claim = std::move(claimed.value());
    }
    double base = 0;
    if (is_package(*game)) {
        const auto out = nup_dump_dir(config);
        if (!out) {
            print_final_message(out.error());
            return 1;
        }
        // Starting below 0 lets the first report through, even at fraction 0.
        double last = -1;
        const auto unpacked = nup::nup_open(
            *game, out.value(),
            [&](uint64_t done, uint64_t total, const std::string&) {
                // An unknown total would mean dividing by zero, so such reports are dropped.
                if (total == 0) return;
                // Scaled to the first tenth: 50 of 200 gives 0.025. Steps under 0.005 are held
                // back, which keeps the unpacking to about twenty lines.
                const double fraction = std::min(double(done) / double(total), 1.0) * 0.1;
                // The last report always shows, so the unpack's share ends at 0.100.
                if (fraction - last < 0.005 && !(done >= total && fraction > last)) return;
                last = fraction;
                print_progress(fraction, "Unpacking your .nup package");
            },
            [] { return false; });
        if (!unpacked) {
            print_final_message(unpacked.error());
            return 1;
        }
        // From here on the dump is the unpacked folder, so both the layout and the remembered
        // setting point there and not at the package.
        config.dump_dir = slash_path(unpacked.value());
        base = 0.1;
    }
    const auto layout = load_layout(config);
    if (!layout) {
        print_final_message(layout.error());
        return 1;
    }
    if (const auto problem = setup::start_problem(layout.value())) {
        print_final_message(*problem);
        return 1;
    }
    // Both successful ends go through here. A failed ini write makes the run fail, but a failed
    // settings write is just reported, since the game itself is ready.
    const auto finish = [&](const char* ready) {
        if (Status s = write_portable_ini(layout->game_dir, layout.value()); !s) {
            print_final_message(s.error());
            return 1;
        }
        // The window opens on these files, as after Setup's "Use these files".
        if (Status s = remember_dump(config.dump_dir); !s)
            platform::print_console_line("The game is ready, but the launcher's settings could not record "
                                         "its files: " +
                                         s.error());
        print_progress(1.0, ready);
        return 0;
    };
    if (setup::setup_done(layout.value())) return finish("Already built");

    setup::Shared shared;
    shared.status = {"running", "", 0, 0, ""};
    size_t steps_to_do = 0;
    // Steps already done are left out of the divisor, so a resumed set-up still spreads over the
    // whole scale.
    for (const setup::SetupStep& s : setup::setup_steps(layout.value(), std::nullopt))
        steps_to_do += s.state != "done";
    // The steps may all read "done" although setup_done said no; 1 avoids a division by zero.
    if (steps_to_do == 0) steps_to_do = 1;

    HeadlessProgress progress;
    progress.last_fraction = base;
    Heartbeat heartbeat;
    heartbeat.fraction = base;
    // A line at least every five minutes while a long step says nothing.
    std::thread beat([&heartbeat] {
        std::unique_lock lock(heartbeat.mutex);
        while (!heartbeat.stop) {
            // Waiting releases the mutex, so the callbacks can update the state. Waking early does
            // no harm, as both conditions are checked again.
            heartbeat.wake.wait_for(lock, std::chrono::seconds(1));
            if (heartbeat.stop) break;
            if (Clock::now() - heartbeat.last_output >= kHeartbeat) {
                print_progress(heartbeat.fraction, heartbeat.text);
                heartbeat.last_output = Clock::now();
            }
        }
    });

    const auto on_status = [&](const SetupStatus& s) {
        std::lock_guard lock(progress.mutex);
        // An empty step name before the first step equals the initial last_step and is not
        // counted, so steps_seen can still be 0 below; subtracting 1 would then wrap around.
        if (s.step != progress.last_step) {
            progress.last_step = s.step;
            ++progress.steps_seen;
        }
        const double part = s.total > 0 ? std::min(double(s.done) / double(s.total), 1.0) : 0.0;
        const double raw =
            (double(progress.steps_seen == 0 ? 0 : progress.steps_seen - 1) + part) / double(steps_to_do);
        // With base 0.1 and five steps to do, the third step half done gives (2 + 0.5) / 5 = 0.5,
        // and so 0.1 + 0.9 * 0.5 = 0.55.
        double fraction = base + (1 - base) * std::min(raw, 1.0);
        // Holds the last value when a step's count starts over or the result is not a number, so
        // the shown progress does not go back.
        if (std::isnan(fraction) || progress.last_fraction > fraction) fraction = progress.last_fraction;
        std::string text;
        // A progress report must fit on one line, so the message's first line is taken.
        for (const std::string& line : final_message_lines(s.message + "\n")) {
            text = line;
            break;
        }
        // For a blank message final_message_lines gives the "did not finish" sentence, which would
        // be wrong in mid-run; the step's name replaces it.
        if (trim(s.message).empty()) text = s.step;
        // A dropped report leaves last_fraction as it was, so small gains add up: after 0.100,
        // 0.103 is dropped and 0.106 is printed.
        if (text == progress.last_text && fraction - progress.last_fraction < 0.005) return;
        progress.last_fraction = fraction;
        progress.last_text = text;
        print_progress(fraction, text);
        // Taken while progress.mutex is held. Code that needs both must keep this order, or the
        // two could deadlock.
        std::lock_guard beat_lock(heartbeat.mutex);
        heartbeat.text = text;
        heartbeat.fraction = fraction;
        heartbeat.last_output = Clock::now();
    };
    const auto on_log = [&](const std::vector<std::string>& lines) {
        for (const std::string& line : lines)
            platform::print_console_line(line);
        std::lock_guard lock(heartbeat.mutex);
        heartbeat.last_output = Clock::now();
    };
    const SetupStatus end = setup::run_setup(shared, layout.value(), build_jobs(jobs), on_status, on_log);
    {
        // Set under the mutex so the thread cannot miss it between its check and its wait.
        std::lock_guard lock(heartbeat.mutex);
        heartbeat.stop = true;
    }
    heartbeat.wake.notify_all();
    // A std::thread that is still joinable when destroyed ends the program, and the thread uses
    // locals of this function. Joining here also keeps heartbeat lines from following the final
    // message.
    beat.join();

    if (end.state == "cancelled") {
        print_final_message(kStopped);
        return 1;
    }
    if (end.state == "done") {
        // The state "done" is not taken at its word: the layout is checked again before the ini is
        // written and success reported.
        if (setup::setup_done(layout.value())) return finish("Ready to play");
        print_final_message(kNotReady);
        return 1;
    }
    print_final_message(trim(end.message).empty() ? std::string(kDidNotFinish) : end.message);
    return 1;
}

} // namespace tervalis::prepare
