/*
 * Prepares curl launches, runs a child program with bounded capture of both its output streams,
 * and turns the error text into a line for the player. In run_bounded the calling thread drains
 * standard output while an ErrorReader drains standard error on another thread, since a child
 * blocked on one full pipe would never finish with the other. The text helpers clean the captured
 * bytes first, and curl_failure_text then picks the line that explains the failure.
 */
#include "update/curl_request.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/env.h"
#include "text.h"

namespace tervalis::net {

namespace fs = std::filesystem;

std::string system32_tool(std::string_view program, const platform::ToolNames& names) {
    if (!names.system_root_env) return std::string(program);
    const std::string root =
        platform::get_env(names.system_root_env).value_or(std::string(names.system_root_default));
    const std::string path = root + "\\System32\\" + std::string(program);
    // With an error code the test does not throw: a path that cannot be examined counts as absent
    // and the bare name is used.
    std::error_code ec;
    if (fs::is_regular_file(fs::path(path), ec)) return path;
    return std::string(program);
}

platform::ChildLaunch curl_command() {
    platform::ChildLaunch launch;
    launch.program = system32_tool(platform::kToolNames.curl);
    // --silent hides the progress meter and --show-error keeps the "curl: (" line that
    // curl_failure_text searches for; --fail makes an HTTP error status a failing exit code.
    launch.args = {"--fail", "--location", "--silent", "--show-error", "--user-agent", "qorn-launcher"};
    return launch;
}

std::string tool_text(std::string_view bytes) {
    // Copied into a string because the trimmed view points into a temporary.
    return std::string(trim(sanitize_utf8(bytes)));
}

std::string last_line(std::string_view bytes) {
    const std::string text = tool_text(bytes);
    const size_t cut = text.rfind('\n');
    return cut == std::string::npos ? text : std::string(trim(std::string_view(text).substr(cut + 1)));
}

std::string curl_failure_text(std::string_view err) {
    const std::string text = tool_text(err);
    std::string line;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view l = trim(std::string_view(text).substr(start, end - start));
        if (l.starts_with("curl: (")) line = std::string(l);
        start = end + 1;
    }
    if (line.empty()) return last_line(err);
    const size_t close = line.find(')');
    // 7 is the length of "curl: (", so "curl: (60) text" gives "60". Without a closing bracket the
    // code stays empty and the line is returned unchanged.
    const std::string code = line.substr(7, close == std::string::npos ? 0 : close - 7);
    // 60: the chain is not trusted; 51: the name does not match; 77: no CA store.
    if (code == "60" || code == "51" || code == "77") {
        const std::string reason(trim(std::string_view(line).substr(close + 1)));
        return "the server's certificate is not trusted (" + reason +
               "). Check that this computer's date and time are right and that no proxy or security "
               "program replaces the certificates of secure connections, then try again.";
    }
    return line;
}

uint64_t download_time_limit(uint64_t bytes) {
    if (bytes == 0) return 3600;
    // 100 MiB gives 300 + 3200 = 3500 seconds; the six-hour cap takes over at about 666 MiB.
    return std::min<uint64_t>(300 + bytes / 32768, 6 * 3600);
}

// Used by the reader thread and the owner without a lock: the owner reads `kept` only after
// joining.
struct ErrorReader::State {
    int fd;
    size_t limit;
    std::string kept;
    std::thread thread;
};

ErrorReader::ErrorReader(int fd, size_t limit) : state_(new State{fd, limit, {}, {}}) {
    state_->thread = std::thread([s = state_] {
        char buffer[2048];
        for (long n; s->fd >= 0 && (n = platform::read_pipe(s->fd, buffer, sizeof buffer)) > 0;) {
            // Once the limit is reached nothing more is kept, but reading goes on, or the child
            // could block on a full pipe.
            const size_t room = s->kept.size() < s->limit ? s->limit - s->kept.size() : 0;
            s->kept.append(buffer, std::min(room, static_cast<size_t>(n)));
        }
        platform::close_pipe(s->fd);
    });
}

ErrorReader::~ErrorReader() {
    // The join has to come before the delete, as the thread still works on this state. After
    // finish() there is nothing left to join.
    if (state_->thread.joinable()) state_->thread.join();
    delete state_;
}

std::string ErrorReader::finish() {
    if (state_->thread.joinable()) state_->thread.join();
    return state_->kept;
}

Result<BoundedRun> run_bounded(platform::ChildLaunch launch, size_t out_limit, size_t err_limit) {
    launch.capture_output = true;
    launch.capture_stdout = true;
    launch.capture_errors = true;
    const auto child = platform::start_child(launch);
    if (!child) return Result<BoundedRun>::failure(child.error());
    BoundedRun run;
    {
        ErrorReader errors(child->err_fd, err_limit);
        char buffer[16384];
        for (long n; (n = platform::read_pipe(child->out_fd, buffer, sizeof buffer)) > 0;) {
            // Leaves room for one byte past the limit, which tells output of exactly out_limit
            // bytes from output that is longer.
            const size_t room = out_limit + 1 - run.out.size();
            run.out.append(buffer, std::min(room, static_cast<size_t>(n)));
            if (run.out.size() > out_limit) {
                // The id stays ours until it is reaped below.
                run.out_exceeded = true;
                platform::kill_process_tree(child->pid);
                break;
            }
        }
        platform::close_pipe(child->out_fd);
        const auto code = platform::wait_child_exit(child->pid);
        // A failed wait counts as exit code 1, so it is not taken for success.
        run.exit_code = code ? code.value() : 1;
        run.err = errors.finish();
    }
    platform::reap_child(child->pid);
    return run;
}

} // namespace tervalis::net
