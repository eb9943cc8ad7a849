#include "play/game_watch.h"

#include <cstdio>
#include <thread>

#include "cpu_flavour.h"
#include "dump_check.h"
#include "events.h"
#include "file_io.h"
#include "platform/tool_names.h"
#include "text.h"

namespace tervalis::play {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCrash = "Tervalis_crash.txt";
constexpr const char* kFatal = "Tervalis_fatal.txt";
constexpr const char* kLog = "Tervalis.log";
constexpr const char* kCpuLead = "qorn cannot start on this processor";
constexpr const char* kBuiltForOther =
    "Tervalis.exe stopped before the game started: it was built for a processor with features this one lacks "
    "(Tervalis_fatal.txt says which). Run Set up again: it builds the version of the game for this "
    "processor.";
constexpr const char* kCpuLacks = "Tervalis.exe stopped before the game started: this processor lacks "
                                  "CMPXCHG16B, SSE4.2 or POPCNT, which the "
                                  "game needs (an Intel Core i3 / i5 / i7 of 2008 or an AMD FX of 2011, or "
                                  "newer). Tervalis_fatal.txt says which.";

// Unreadable counts as empty.
std::string read_text(const fs::path& path) {
    auto r = read_file(path);
    return r ? std::move(r.value()) : std::string();
}

bool fresh(const std::vector<GameFile>& files, std::string_view name) {
    for (const GameFile& f : files)
        if (f.name == name) return f.fresh;
    return false;
}

// The words of the text, joined by single spaces.
std::string words(std::string_view text) {
    std::vector<std::string> parts;
    for (std::string_view w : split_words(text))
        parts.emplace_back(w);
    return join(parts, " ");
}

std::string exit_code_sentence(int code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(code));
    return "Tervalis.exe exited with code " + std::to_string(code) + " (0x" + hex + ").";
}

GameStatus status_of(std::string state, std::string message) {
    GameStatus s;
    s.state = std::move(state);
    s.message = std::move(message);
    return s;
}

struct WatchJob {
    App& app;
    fs::path exe, game_dir, launcher_dir;
    bool minimize;
};

void watch_game(const WatchJob& job) {
    const platform::ChildLaunch launch = game_command(job.exe, job.game_dir, job.launcher_dir);
    const fs::file_time_type start = fs::file_time_type::clock::now();
    const auto child = platform::start_child(launch);
    if (!child) {
        GameStatus s = status_of("exited", "Could not start Tervalis.exe: " + child.error());
        s.crashed = true;
        emit_game_status(job.app.play, job.app.events, std::move(s));
        return;
    }
    emit_game_status(
        job.app.play, job.app.events,
        status_of("running", "Tervalis.exe started (process " + std::to_string(child->pid) + ")"));
    if (job.minimize && job.app.main_window) job.app.main_window(true);
    RunEnd end;
    const auto ended = platform::child_end(child->pid, true);
    if (!ended)
        end.wait_error = ended.error();
    else if (ended.value())
        end.code = ended.value()->code;
    platform::reap_child(child->pid);
    end.files = report_files(job.game_dir, start);
    emit_game_status(job.app.play, job.app.events, exited_status(end, job.game_dir, build_cpu()));
    if (job.minimize && job.app.main_window) job.app.main_window(false);
}

} // namespace

std::string exe_missing(const fs::path& exe) {
    return "Tervalis.exe was not found at " + slash_path(exe) + ". Run Set up first.";
}

platform::ChildLaunch game_command(const fs::path& exe, const fs::path& cwd, const fs::path& launcher_dir) {
    platform::ChildLaunch c;
    c.program = exe.string();
    c.cwd = cwd.string();
    c.env.emplace_back("ZELK_LAUNCHER_DIR", launcher_dir.string());
    c.capture_output = false;
    c.lower_priority = false;
    return c;
}

std::vector<GameFile> report_files(const fs::path& game_dir, fs::file_time_type start) {
    std::vector<GameFile> out;
    for (const char* name : kReportNames) {
        std::error_code ec;
        const auto written = fs::last_write_time(game_dir / name, ec);
        if (ec) continue;
        out.push_back({name, written + std::chrono::seconds(2) >= start});
    }
    return out;
}

GameStatus exited_status(const RunEnd& end, const fs::path& game_dir,
                         const std::optional<std::string>& flavour) {
    GameStatus s;
    s.state = "exited";
    s.code = end.code;
    s.files = end.files;
    bool report_fresh = false;
    for (const GameFile& f : end.files)
        report_fresh = report_fresh || (f.fresh && f.name != kLog);
    s.crashed = report_fresh || end.wait_error || !end.code || *end.code != 0;

    std::string report;
    bool cpu_failure = false;
    if (fresh(end.files, kFatal)) {
        const std::string text = read_text(game_dir / kFatal);
        if (text.empty() || text.starts_with(kCpuLead)) {
            cpu_failure = true;
        } else {
            const size_t nl = text.find('\n');
            report = words(nl == std::string::npos ? std::string_view(text)
                                                   : std::string_view(text).substr(nl + 1));
        }
    }
    if (report.empty() && fresh(end.files, kCrash)) {
        const std::string text = read_text(game_dir / kCrash);
        std::string_view first(text);
        first = first.substr(0, first.find('\n'));
        if (first.starts_with("LIKELY CAUSE: ")) {
            const std::string_view cause = trim(first.substr(14));
            if (!cause.empty()) report = "The game stopped: " + std::string(cause);
        }
    }

    if (end.wait_error)
        s.message = "Lost track of Tervalis.exe: " + *end.wait_error;
    else if (!end.code)
        s.message = "Tervalis.exe was ended by the system.";
    else if (*end.code == 0)
        s.message = "Tervalis.exe exited normally.";
    else if (!report.empty())
        s.message = report;
    else if (*end.code == 4 && cpu_failure)
        s.message = flavour ? kBuiltForOther : kCpuLacks;
    else
        s.message = exit_code_sentence(*end.code);
    return s;
}

Status start_game(App& app, const fs::path& exe, const fs::path& game_dir, const fs::path& launcher_dir,
                  bool minimize) {
    if (game_busy(app.play)) return Status::failure(kGameBusy);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(exe, ec))) return Status::failure(exe_missing(exe));
    if (!claim_game_status(app.play, app.events, status_of("running", "Starting Tervalis.exe...")))
        return Status::failure(kGameBusy);
    // A pool thread of its own (the pool adds one when all are busy); the pool
    // outlives no state the watcher uses.
    try {
        app.tasks.post([job = WatchJob{app, exe, game_dir, launcher_dir, minimize}] { watch_game(job); });
    } catch (const std::exception& e) {
        // No watcher: the status must not stay "running" for ever.
        GameStatus s = status_of("exited", std::string("Could not start Tervalis.exe: ") + e.what());
        s.crashed = true;
        const std::string message = s.message;
        emit_game_status(app.play, app.events, std::move(s));
        return Status::failure(message);
    }
    return {};
}

Status open_in_explorer(const std::string& path) {
    platform::ChildLaunch c;
    c.program = std::string(platform::kToolNames.file_opener);
    c.args = {path};
    c.capture_output = false;
    const auto child = platform::start_child(c);
    if (!child) return Status::failure("Could not open " + path + ": " + child.error());
    // Reaped on a thread of its own: the opener may run as long as it likes.
    const uint32_t pid = child->pid;
    std::thread([pid] {
        (void)platform::child_end(pid, true);
        platform::reap_child(pid);
    }).detach();
    return {};
}

} // namespace tervalis::play
