/*
 * Runs outside programs for the set-up and turns their output into log lines, progress reports and
 * one Outcome. In run_step_child two reader threads, one per pipe, cut the bytes into lines and
 * send them through a LineChannel to the calling thread, which does the parsing, reporting and
 * logging. The child's id and the cancel flag live in Shared, so another thread can end the
 * process tree; the id is cleared under child_mutex before the child is reaped. Simpler helpers
 * find tools on PATH, run a quick check or collect a program's output without touching that shared
 * state.
 */
#include "setup/step_child.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "dump_check.h"
#include "events.h"
#include "file_io.h"
#include "platform/env.h"
#include "platform/process.h"
#include "text.h"

namespace tervalis::setup {
namespace {

namespace fs = std::filesystem;

// Lines of both readers, in arrival order; closed once both readers ended.
class LineChannel {
  public:
    // Timeout hands control back to the receiver while the child is silent, so that it can look at
    // the cancel flag.
    enum class Got { Line, Timeout, Closed };
    // The number must match the threads that will call writer_done: with too high a count, receive
    // would never report Closed.
    explicit LineChannel(int writers) : open_writers_(writers) {}

    // All the lines of one read at once: one lock and one wake-up per read.
    void send(std::vector<std::string>& lines) {
        if (lines.empty()) return;
        {
            std::lock_guard lock(mutex_);
            for (std::string& l : lines)
                lines_.push_back(std::move(l));
        }
        // The strings have been moved from; clearing lets the reader fill the same vector again.
        lines.clear();
        ready_.notify_one();
    }
    void writer_done() {
        {
            // Changed under the lock so that a receiver between testing its condition and going to
            // sleep cannot miss the last writer's end.
            std::lock_guard lock(mutex_);
            --open_writers_;
        }
        ready_.notify_one();
    }
    // One line; the waiting lines are taken over under one lock and handed
    // out from here.
    Got receive(std::string& line, std::chrono::milliseconds wait) {
        // taken_ is used without the lock, so only one thread may call receive.
        if (taken_.empty()) {
            std::unique_lock lock(mutex_);
            ready_.wait_for(lock, wait, [&] { return !lines_.empty() || open_writers_ == 0; });
            // Closed is reported only when no line is left, so output sent just before the end
            // still arrives.
            if (lines_.empty()) return open_writers_ == 0 ? Got::Closed : Got::Timeout;
            taken_.swap(lines_);
        }
        line = std::move(taken_.front());
        taken_.pop_front();
        return Got::Line;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    std::deque<std::string> taken_; // the receiver's own
    int open_writers_;
};

std::string finish_line(std::string_view bytes) {
    std::string line = sanitize_utf8(bytes);
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Owns the pipe end and closes it. Lines are cleaned only once complete, so a UTF-8 character
// split between two reads stays whole. Reads of "ab\ncd" and "e\n" give the lines "ab" and "cde".
void read_child_lines(int fd, LineChannel& channel) {
    char buffer[8192];
    std::string pending;
    std::vector<std::string> lines;
    for (;;) {
        const long n = platform::read_pipe(fd, buffer, sizeof buffer);
        if (n <= 0) {
            // At a normal end of the pipe the last line may lack its line feed and is still
            // delivered; after a read error the unfinished piece is dropped.
            if (n == 0 && !pending.empty()) lines.push_back(finish_line(pending));
            channel.send(lines);
            break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(finish_line(std::string_view(pending).substr(start, nl - start)));
        pending.erase(0, start);
        channel.send(lines);
    }
    platform::close_pipe(fd);
    // Comes last, after the final send, because the receiver may see Closed as soon as both
    // readers have called it.
    channel.writer_done();
}

std::optional<Progress> two_numbers(std::string_view rest) {
    const auto w = split_words(rest, 2);
    if (w.size() < 2) return std::nullopt;
    const auto done = parse_u64(w[0]);
    const auto total = parse_u64(w[1]);
    if (!done || !total) return std::nullopt;
    return Progress{*done, *total, std::nullopt};
}

} // namespace

SetupContext::SetupContext(fs::path log_path_in, Shared& shared_in,
                           std::function<void(const SetupStatus&)> status,
                           std::function<void(const std::vector<std::string>&)> log)
    : log_path(std::move(log_path_in)), shared(shared_in), on_status(std::move(status)),
      on_log(std::move(log)) {}

std::optional<Progress> parse_progress_line(std::string_view line) {
    if (line.starts_with("@progress ")) {
        const std::string_view rest = line.substr(10);
        auto progress = two_numbers(rest);
        if (!progress) return std::nullopt;
        // The fourth piece at single blanks runs to the end of the line.
        size_t at = 0;
        // For "3 10 copy Copying files" the position goes 2, 5, 10 and the message is "Copying
        // files"; the third piece is skipped. With fewer than three blanks no message is set and
        // the caller shows the step's own.
        for (int blanks = 0; blanks < 3 && at != std::string_view::npos; ++blanks) {
            at = rest.find(' ', at);
            if (at != std::string_view::npos) ++at;
        }
        if (at != std::string_view::npos) progress->message = std::string(rest.substr(at));
        return progress;
    }
    if (line.starts_with("scan: ")) return two_numbers(line.substr(6));
    // "[12/340] CXX a.o" gives 12 of 340. A bracket without a slash or without two numbers, such
    // as "[setup] ...", is ordinary output.
    if (line.starts_with("[")) {
        const size_t close = line.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view inside = line.substr(1, close - 1);
        const size_t slash = inside.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const auto done = parse_u64(trim(inside.substr(0, slash)));
        const auto total = parse_u64(trim(inside.substr(slash + 1)));
        if (!done || !total) return std::nullopt;
        return Progress{*done, *total, std::nullopt};
    }
    return std::nullopt;
}

std::optional<std::string> error_line_text(std::string_view line) {
    if (!line.starts_with("@error ")) return std::nullopt;
    return replace_all(std::string(line.substr(7)), "\\n", "\n");
}

// For display only: the child gets its arguments as a list, so this quoting has no effect on what
// runs.
std::string quoted_command(const Command& command) {
    std::string out;
    auto add = [&](const std::string& word) {
        if (!out.empty()) out += ' ';
        out += '"';
        for (char c : word) {
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        out += '"';
    };
    add(command.program);
    for (const std::string& a : command.args)
        add(a);
    return out;
}

// Windows reports crashes as large status values that are recognised in hex: -1073741819 becomes
// "0xc0000005", while 1 stays "1".
std::string exit_code_text(int64_t code) {
    const auto bits = static_cast<uint32_t>(code);
    if (bits & 0x80000000u) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", bits);
        return hex;
    }
    return std::to_string(code);
}

void report_step_progress(SetupContext& context, const std::string& step, uint64_t done, uint64_t total,
                          const std::string& message) {
    SetupStatus status{"running", step, done, total, message};
    {
        std::lock_guard lock(context.shared.status_mutex);
        context.shared.status = status;
    }
    // Called with the local copy after the lock is released, so the callback may take status_mutex
    // itself and a slow one does not hold up other threads.
    if (context.on_status) context.on_status(status);
}

// Lines go to the ring in memory, then the file, then the callback. Each store has its own lock
// and neither is held during the callback, which gets the whole batch even if the ring has already
// dropped part of it.
void log_step_lines(SetupContext& context, std::vector<std::string> lines) {
    if (lines.empty()) return;
    {
        std::lock_guard lock(context.shared.log_mutex);
        for (const std::string& line : lines)
            context.shared.log_lines.push_back(line);
        while (context.shared.log_lines.size() > kSetupLogRing)
            context.shared.log_lines.pop_front();
    }
    {
        std::lock_guard lock(context.file_mutex);
        if (context.log_file && *context.log_file) {
            for (const std::string& line : lines)
                *context.log_file << line << '\n';
            // Flushed for each batch so that the log on disk is up to date if the launcher ends
            // abruptly.
            context.log_file->flush();
            context.log_file->clear(); // a failed write must not stop the next ones
        }
    }
    if (context.on_log) context.on_log(lines);
}

// Blocks until the child has ended and both pipes are drained. Status and log callbacks for its
// output run on the calling thread, not on the readers.
Outcome run_step_child(SetupContext& context, const std::string& step, const std::string& message,
                       const Command& command, const fs::path& cwd) {
    Shared& shared = context.shared;
    if (shared.cancel_requested.load()) return Outcome::stopped();
    report_step_progress(context, step, 0, 0, message);
    log_step_lines(context, {"> " + quoted_command(command)});

    platform::ChildLaunch launch;
    launch.program = command.program;
    launch.args = command.args;
    launch.cwd = cwd.string();
    launch.env = command.env;
    // Python holds back output written to a pipe; unbuffered, its progress lines arrive as they
    // are printed. The Ninja status below gives the "[done/total] " form that parse_progress_line
    // reads.
    launch.env.emplace_back("PYTHONUNBUFFERED", "1");
    launch.env.emplace_back("NINJA_STATUS", "[%f/%t] ");
    launch.end_with_launcher = true;
    const auto started = platform::start_child(launch);
    if (!started) {
        // Only the program is named in the failure sentence; the full command is already in the
        // log.
        Command shown{command.program, {}, {}};
        return Outcome::failed("could not start " + quoted_command(shown) + ": " + started.error());
    }
    const platform::Child child = started.value();
    // Published so that kill_child_tree can reach the child from another thread.
    shared.child_pid.store(child.pid);

    LineChannel channel(2);
    std::thread out_reader(read_child_lines, child.out_fd, std::ref(channel));
    std::thread err_reader(read_child_lines, child.err_fd, std::ref(channel));

    SetupLogBatcher batcher(
        [&](std::vector<std::string> batch) { log_step_lines(context, std::move(batch)); });
    std::optional<std::string> error_text;
    for (;;) {
        // Also covers a cancel that came before the id was published. It repeats on each pass, at
        // most about 150 ms apart while the child is silent, until the pipes close.
        if (shared.cancel_requested.load()) platform::kill_process_tree(child.pid);
        std::string line;
        const auto got = channel.receive(line, std::chrono::milliseconds(150));
        if (got == LineChannel::Got::Closed) break;
        if (got == LineChannel::Got::Line) {
            if (const auto p = parse_progress_line(line))
                report_step_progress(context, step, p->done, p->total, p->message.value_or(message));
            // The last "@error" line wins. The line is parsed before it is moved into the batcher,
            // so progress and error lines appear in the log as well.
            if (auto e = error_line_text(line)) error_text = std::move(*e);
            batcher.add(std::move(line));
        } else {
            batcher.poll();
        }
    }
    batcher.finish();
    // Both threads refer to the channel on this stack, so they must have ended before the function
    // returns.
    out_reader.join();
    err_reader.join();
    // Observe the exit without reaping: until the id is released below, a
    // cancel that still holds it can only reach this child's own group.
    const auto exit = platform::wait_child_exit(child.pid);
    {
        std::lock_guard lock(shared.child_mutex);
        shared.child_pid.store(0);
    }
    if (exit) platform::reap_child(child.pid);
    if (!exit) return Outcome::failed(exit.error());

    const int code = exit.value();
    // The order of these tests decides the result. A cancel comes first, since a killed child also
    // ends with an error code; exit code 0 outranks an "@error" line; and that line's text
    // outranks the general sentence. For the "build" step, code 2 without such a line counts as
    // stopped.
    if (shared.cancel_requested.load()) return Outcome::stopped();
    if (code == 0) return Outcome::finished();
    if (error_text) return Outcome::failed(*error_text);
    if (code == 2 && step == "build") return Outcome::stopped();
    return Outcome::failed(message + " failed (exit code: " + exit_code_text(code) +
                           "). The last lines of the log say why; the full log is " +
                           slash_path(context.log_path) + ".");
}

void kill_child_tree(Shared& shared) {
    std::lock_guard lock(shared.child_mutex);
    platform::kill_process_tree(shared.child_pid.load());
}

// A program that cannot be started counts as a failed check. Its id is not stored in Shared, so
// kill_child_tree does not reach it.
bool run_check(const Command& command, const fs::path& cwd) {
    platform::ChildLaunch launch;
    launch.program = command.program;
    launch.args = command.args;
    launch.cwd = cwd.string();
    launch.env = command.env;
    const auto code = platform::run_and_wait(launch);
    return code && *code == 0;
}

namespace {
bool tool_file(const fs::path& p, const platform::ToolNames& names) {
    std::error_code ec;
    // is_regular_file follows symbolic links, so where path_links is set a tool installed as a
    // link is accepted; the error code turns an unreadable path into false instead of an
    // exception.
    return names.path_links ? fs::is_regular_file(p, ec) : is_plain_file(p);
}
} // namespace

// The name is used as given, with no extension added, and the first folder that holds it wins.
// With quotes in force, "C:\a;b";C:\c is two folders, C:\a;b and C:\c.
std::optional<fs::path> find_on_path(std::string_view name, const platform::ToolNames& names) {
    const auto path = platform::get_env("PATH");
    if (!path) return std::nullopt;
    // The list rules of the system: on Windows double quotes also group.
    const bool quotes = names.path_list_separator == ';';
    std::string folder;
    bool quoted = false;
    auto try_folder = [&]() -> std::optional<fs::path> {
        // An empty entry is skipped and does not stand for the current folder.
        if (folder.empty()) return std::nullopt;
        const fs::path candidate = fs::path(folder) / std::string(name);
        if (tool_file(candidate, names)) return candidate;
        return std::nullopt;
    };
    for (char c : *path) {
        if (quotes && c == '"') {
            quoted = !quoted;
            continue;
        }
        if (c == names.path_list_separator && !quoted) {
            if (auto hit = try_folder()) return hit;
            folder.clear();
            continue;
        }
        folder += c;
    }
    // The last folder has no separator after it, so it is tried here.
    return try_folder();
}

// Every name is looked up on PATH before the first candidate, so even the last name found there
// beats a fixed location.
std::optional<fs::path> find_tool(const std::vector<std::string>& names,
                                  const std::vector<fs::path>& candidates) {
    for (const std::string& n : names)
        if (auto hit = find_on_path(n)) return hit;
    for (const fs::path& c : candidates)
        if (!c.empty() && tool_file(c, platform::kToolNames)) return c;
    return std::nullopt;
}

// The exit code is not examined, and a program ended by the time limit still yields whatever it
// had printed.
std::optional<std::string> standard_output(const std::filesystem::path& program,
                                           const std::vector<std::string>& args) {
    platform::ChildLaunch launch;
    launch.program = program.string();
    launch.args = args;
    launch.capture_errors = false;
    const auto child = platform::start_child(launch);
    if (!child) return std::nullopt;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    // A thread of its own is needed because the read loop below blocks for as long as the child
    // keeps its output open.
    std::thread guard([&] {
        std::unique_lock lock(mutex);
        // The id stays ours until reaped below, so this can only reach the child.
        if (!ended.wait_for(lock, std::chrono::seconds(10), [&] { return done; }))
            platform::kill_process_tree(child->pid);
    });
    std::string out;
    char buffer[4096];
    for (long n; (n = platform::read_pipe(child->out_fd, buffer, sizeof buffer)) > 0;) {
        // Reading goes on past the cap so that the child does not block on a full pipe. The size
        // is tested before adding, so the result can exceed 1 MiB by up to 4095 bytes.
        if (out.size() < (1u << 20)) out.append(buffer, static_cast<size_t>(n));
    }
    platform::close_pipe(child->out_fd);
    (void)platform::wait_child_exit(child->pid);
    {
        std::lock_guard lock(mutex);
        // Set only after the exit, so the 10 s also cover a program that closes its output but
        // keeps running. The guard is joined before the reap, while the id still belongs to this
        // child.
        done = true;
    }
    ended.notify_one();
    guard.join();
    platform::reap_child(child->pid);
    return out;
}

} // namespace tervalis::setup
