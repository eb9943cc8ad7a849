#include "play/game_watch.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "cpu_flavour.h"
#include "dump_check.h"
#include "events.h"
#include "file_io.h"
#include "layout.h"
#include "log.h"
#include "platform/env.h"
#include "platform/tool_names.h"
#include "text.h"

namespace tervalis::play {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCrash = "Tervalis_crash.txt";
constexpr const char* kFatal = "Tervalis_fatal.txt";
constexpr const char* kLog = "Tervalis.log";
constexpr const char* kCpuLead = "qorn cannot start on this processor";
constexpr const char* kRunLock = "play.lock";
// The error output kept of a run: enough for the loader's or the runtime's last words.
constexpr size_t kErrorTail = 4096;

std::string built_for_other() {
    return game_name() +
           " stopped before the game started: it was built for a processor with features this one lacks "
           "(Tervalis_fatal.txt says which). Run Set up again: it builds the version of the game for this "
           "processor.";
}

std::string cpu_lacks() {
    return game_name() +
           " stopped before the game started: this processor lacks CMPXCHG16B, SSE4.2 or POPCNT, which the "
           "game needs (an Intel Core i3 / i5 / i7 of 2008 or an AMD FX of 2011, or newer). "
           "Tervalis_fatal.txt says which.";
}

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
    return game_name() + " exited with code " + std::to_string(code) + " (0x" + hex + ").";
}

// The end of a child's error output, read on a thread of its own so the child
// never blocks on a full pipe; the watcher takes what came once the child has
// ended and its output is closed (or, when something the child started keeps
// the pipe open, what came in the moment after).
class ErrorTail {
  public:
    static std::shared_ptr<ErrorTail> start(int fd) {
        auto tail = std::make_shared<ErrorTail>();
        if (fd < 0) {
            tail->ended_ = true;
            return tail;
        }
        std::thread([tail, fd] { tail->read_all(fd); }).detach();
        return tail;
    }

    std::string take(std::chrono::milliseconds settle) {
        std::unique_lock lock(mutex_);
        ended_cv_.wait_for(lock, settle, [&] { return ended_; });
        return text_;
    }

  private:
    void read_all(int fd) {
        char buffer[4096];
        for (;;) {
            const long n = platform::read_pipe(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            text_.append(buffer, static_cast<size_t>(n));
            if (text_.size() > kErrorTail) text_.erase(0, text_.size() - kErrorTail);
        }
        platform::close_pipe(fd);
        std::lock_guard lock(mutex_);
        ended_ = true;
        ended_cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable ended_cv_;
    std::string text_;
    bool ended_ = false;
};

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
    std::shared_ptr<platform::FileLock> run_lock; // let go once the game has ended
};

void watch_game(WatchJob job) {
    platform::ChildLaunch launch = game_command(job.exe, job.game_dir, job.launcher_dir);
    hold_while_running(launch, job.run_lock);
    // Before the run's end is told: a Play pressed on that news finds the folder free.
    const auto let_go = [&] {
        launch.inherit.clear();
        job.run_lock.reset();
    };
    const fs::file_time_type start = fs::file_time_type::clock::now();
    const auto child = platform::start_child(launch);
    if (!child) {
        let_go();
        GameStatus s = status_of("exited", "Could not start " + game_name() + ": " + child.error());
        s.crashed = true;
        emit_game_status(job.app.play, job.app.events, std::move(s));
        return;
    }
    const auto errors = ErrorTail::start(child->err_fd);
    emit_game_status(
        job.app.play, job.app.events,
        status_of("running", game_name() + " started (process " + std::to_string(child->pid) + ")"));
    if (job.minimize && job.app.main_window) job.app.main_window(true);
    RunEnd end;
    const auto ended = platform::child_end(child->pid, true);
    if (!ended)
        end.wait_error = ended.error();
    else if (ended.value())
        end.code = ended.value()->code;
    platform::reap_child(child->pid);
    end.files = report_files(job.game_dir, start);
    end.error_output = errors->take(std::chrono::seconds(2));
    let_go();
    emit_game_status(job.app.play, job.app.events, exited_status(end, job.game_dir, build_cpu()));
    if (job.minimize && job.app.main_window) job.app.main_window(false);
}

} // namespace

std::string game_name() {
    return std::string(platform::kToolNames.game_exe);
}

std::string exe_missing(const fs::path& exe) {
    return game_name() + " was not found at " + slash_path(exe) + ". Run Set up first.";
}

platform::ChildLaunch game_command(const fs::path& exe, const fs::path& cwd, const fs::path& launcher_dir) {
    platform::ChildLaunch c;
    c.program = exe.string();
    c.cwd = cwd.string();
    c.env.emplace_back("ZELK_LAUNCHER_DIR", launcher_dir.string());
    // The game links the runtime by name: the one the launcher ships comes first,
    // whatever run path the game's build gave it.
    if (const auto lib = runtime_library_dir(launcher_dir)) {
        const char* var = platform::kToolNames.library_path_env;
        // The folder may hold what the loader reads as list syntax (":", ";",
        // "$"): it is then reached through a handle the game inherits.
        const auto entry = platform::loader_search_entry(*lib);
        std::string value = entry ? entry->text : lib->string();
        if (!entry)
            log_line("play",
                     "the runtime's folder " + lib->string() + " cannot be held open: " + entry.error());
        if (entry && entry->handle) c.inherit.push_back(*entry->handle);
        if (const auto old = platform::get_env(var); old && !old->empty())
            value += platform::path_list_separator() + *old;
        c.env.emplace_back(var, value);
    }
    // Standard output is not read; the error output is kept for a failed start.
    c.capture_output = true;
    c.capture_stdout = false;
    c.lower_priority = false;
    return c;
}

Result<std::shared_ptr<platform::FileLock>> claim_run_folder(const fs::path& game_dir) {
    using R = Result<std::shared_ptr<platform::FileLock>>;
    auto lock = platform::FileLock::try_lock(game_dir / kRunLock);
    if (!lock) {
        log_line("play", "no lock on the run folder " + slash_path(game_dir) + ": " + lock.error());
        return std::shared_ptr<platform::FileLock>();
    }
    if (!lock.value())
        return R::failure("The game is already running in " + slash_path(game_dir) +
                          ": close it first, then press Play again.");
    return std::make_shared<platform::FileLock>(std::move(*lock.value()));
}

void hold_while_running(platform::ChildLaunch& launch, const std::shared_ptr<platform::FileLock>& lock) {
    if (lock) launch.inherit.push_back({lock->handle(), lock});
}

std::string error_output_words(std::string_view output, size_t limit) {
    const std::string text = sanitize_utf8(output);
    std::vector<std::string> lines;
    size_t at = 0;
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string_view line = trim(std::string_view(text).substr(at, nl - at));
        if (!line.empty()) lines.emplace_back(line);
        at = nl + 1;
    }
    std::string joined = join(lines, " ");
    if (joined.size() <= limit) return joined;
    // Keep the end, starting at a character boundary.
    size_t from = joined.size() - limit;
    while (from < joined.size() && (static_cast<unsigned char>(joined[from]) & 0xC0) == 0x80)
        ++from;
    return "…" + joined.substr(from);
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
        s.message = "Lost track of " + game_name() + ": " + *end.wait_error;
    else if (!end.code)
        s.message = game_name() + " was ended by the system.";
    else if (*end.code == 0)
        s.message = game_name() + " exited normally.";
    else if (!report.empty())
        s.message = report;
    else if (*end.code == 4 && cpu_failure)
        s.message = flavour ? built_for_other() : cpu_lacks();
    else {
        // No report says why: what the process wrote last does (the loader's
        // message for a missing library, the runtime's for a start-up error).
        s.message = exit_code_sentence(*end.code);
        if (const std::string said = error_output_words(end.error_output); !said.empty())
            s.message += " It wrote: " + said;
    }
    return s;
}

Status start_game(App& app, const fs::path& exe, const fs::path& game_dir, const fs::path& launcher_dir,
                  bool minimize, std::shared_ptr<platform::FileLock> run_lock) {
    const auto starting = app.play.hold_start();
    if (game_busy(app.play)) return Status::failure(kGameBusy);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(exe, ec))) return Status::failure(exe_missing(exe));
    if (!run_lock) {
        auto claimed = claim_run_folder(game_dir);
        if (!claimed) return Status::failure(claimed.error());
        run_lock = std::move(claimed.value());
    }
    if (!claim_game_status(app.play, app.events, status_of("running", "Starting " + game_name() + "...")))
        return Status::failure(kGameBusy);
    // A pool thread of its own (the pool adds one when all are busy); the pool
    // outlives no state the watcher uses.
    try {
        app.tasks.post([job = WatchJob{app, exe, game_dir, launcher_dir, minimize,
                                       std::move(run_lock)}]() mutable { watch_game(std::move(job)); });
    } catch (const std::exception& e) {
        // No watcher: the status must not stay "running" for ever.
        GameStatus s = status_of("exited", "Could not start " + game_name() + ": " + e.what());
        s.crashed = true;
        const std::string message = s.message;
        emit_game_status(app.play, app.events, std::move(s));
        return Status::failure(message);
    }
    return {};
}

Status open_in_explorer(const std::string& path, std::chrono::milliseconds verdict) {
    const std::string opener(platform::kToolNames.file_opener);
    platform::ChildLaunch c;
    c.program = opener;
    c.args = {path};
    c.capture_output = false;
    const auto child = platform::start_child(c);
    if (!child) {
        std::string why = child.error();
        if (!platform::kToolNames.file_opener_package.empty())
            why = opener + " was not found (install " +
                  std::string(platform::kToolNames.file_opener_package) + ")";
        return Status::failure("Could not open " + path + ": " + why + ".");
    }
    // The opener hands the path on and ends: its exit code says whether that
    // worked. One still running after the moment given is showing it.
    const uint32_t pid = child->pid;
    const auto until = std::chrono::steady_clock::now() + verdict;
    while (platform::kToolNames.file_opener_verdict) {
        const auto ended = platform::child_end(pid, false);
        if (!ended) break;
        if (ended.value()) {
            const std::optional<int> code = ended.value()->code;
            platform::reap_child(pid);
            if (code && *code == 0) return {};
            return Status::failure("Could not open " + path + ": " + opener +
                                   (code ? " ended with exit code " + std::to_string(*code)
                                         : std::string(" was ended by the system")) +
                                   ". Open it from your file manager instead.");
        }
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reaped on a thread of its own: the opener may run as long as it likes.
    std::thread([pid] {
        (void)platform::child_end(pid, true);
        platform::reap_child(pid);
    }).detach();
    return {};
}

} // namespace tervalis::play
