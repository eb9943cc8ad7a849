#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

extern char** environ;

namespace tervalis::platform {
namespace {

std::string system_text(int error) {
    return std::generic_category().message(error);
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The environment the child gets: the launcher's, with the additions over it.
std::vector<std::string> child_environment(const ChildLaunch& launch) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [key, value] : launch.env)
            replaced = replaced || key == name;
        if (!replaced) out.push_back(entry);
    }
    for (const auto& [key, value] : launch.env)
        out.push_back(key + "=" + value);
    return out;
}

// A bare name is looked up on the child's PATH here, before the fork, so the
// child does nothing between fork and exec that could need the heap.
std::optional<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env) {
    if (program.find('/') != std::string::npos) return program;
    std::string path;
    for (const std::string& e : env)
        if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string dir = path.substr(start, end - start);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

struct Pipe {
    int read = -1, write = -1;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    void close_both() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
        read = write = -1;
    }
};

// One read, retried while a signal interrupts it; async-signal-safe.
ssize_t read_retrying(int fd, void* buffer, size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

[[noreturn]] void child_fail(int report_fd) {
    const int error = errno;
    [[maybe_unused]] const ssize_t n = ::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

// The guards of children that must not outlive the launcher: the write end of
// each guard's pipe (held only here) and the guard's id, by the child's id.
struct Guard {
    int write_fd = -1;
    pid_t pid = -1;
};
std::mutex guards_mutex;
std::map<uint32_t, Guard> guards;

// Closes every descriptor from `first` up, in one call where the system has it.
void close_from(int first, long max_fd) {
    if (::close_range(static_cast<unsigned>(first), ~0u, 0) == 0) return;
    for (long fd = first; fd < max_fd; ++fd)
        ::close(static_cast<int>(fd));
}

// A small process beside the child that waits on a pipe only this process
// holds open. The pipe ends when the launcher ends, in whatever way (a kill -9
// included), and when the launcher lets the child go; the guard then ends the
// child's whole process group. It leads a session of its own, so a kill of
// the launcher's process group or a closed terminal never reaches it. Only
// async-signal-safe calls after the fork. Gives the guard once it is in its
// own session, or none with errno set.
std::optional<Guard> start_guard(pid_t group, long max_fd) {
    Pipe life, ready;
    if (!life.open()) return std::nullopt;
    if (!ready.open()) {
        const int error = errno;
        life.close_both();
        errno = error;
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        life.close_both();
        ready.close_both();
        errno = error;
        return std::nullopt;
    }
    if (pid == 0) {
        if (::setsid() < 0) ::_exit(1);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            ::sigaction(s, &ignore, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Both ends above the standard ones first, so neither is lost below.
        const int wait_fd = ::fcntl(life.read, F_DUPFD, 3);
        const int ready_fd = ::fcntl(ready.write, F_DUPFD, 3);
        if (wait_fd < 0 || ready_fd < 0 || ::dup2(wait_fd, 0) < 0 || ::dup2(ready_fd, 1) < 0) ::_exit(1);
        // Nothing else of the launcher's stays open here, least of all the
        // child's output pipes, whose readers wait for every writer to end.
        close_from(2, max_fd);
        const char yes = 1;
        if (::write(1, &yes, 1) != 1) ::_exit(1);
        ::close(1);
        char byte;
        read_retrying(0, &byte, 1);
        ::kill(-group, SIGKILL);
        ::_exit(0);
    }
    ::close(life.read);
    ::close(ready.write);
    char yes = 0;
    const ssize_t n = read_retrying(ready.read, &yes, 1);
    ::close(ready.read);
    if (n == 1) return Guard{life.write, pid};
    // It ended before it was in a session of its own.
    ::close(life.write);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    errno = ECHILD;
    return std::nullopt;
}

// Lets the guard go: it ends the child's group (the child itself has ended or
// is a zombie that still holds the group's id) and is reaped.
void end_guard(uint32_t child) {
    Guard g;
    {
        std::lock_guard lock(guards_mutex);
        const auto it = guards.find(child);
        if (it == guards.end()) return;
        g = it->second;
        guards.erase(it);
    }
    if (g.write_fd >= 0) ::close(g.write_fd);
    int status = 0;
    while (::waitpid(g.pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

Result<Child> start_child(const ChildLaunch& launch) {
    const std::vector<std::string> env_text = child_environment(launch);
    const auto program = resolve_program(launch.program, env_text);
    if (!program) return Result<Child>::failure(system_text(ENOENT));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(launch.program.c_str()));
    for (const std::string& a : launch.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env_text)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // `go` holds a child that must end with the launcher before its exec until
    // its guard stands: a launcher killed in between leaves nothing running.
    Pipe out, err, report, go;
    const bool errors = launch.capture_output && launch.capture_errors;
    const bool outputs = launch.capture_output && launch.capture_stdout;
    if (!report.open() || (outputs && !out.open()) || (errors && !err.open()) ||
        (launch.end_with_launcher && !go.open())) {
        const int error = errno;
        out.close_both();
        err.close_both();
        report.close_both();
        go.close_both();
        return Result<Child>::failure(system_text(error));
    }
    errno = 0;
    const int base_priority = ::getpriority(PRIO_PROCESS, 0);
    const int priority = !launch.lower_priority    ? base_priority
                         : base_priority + 10 > 19 ? 19
                                                   : base_priority + 10;

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        out.close_both();
        err.close_both();
        report.close_both();
        go.close_both();
        return Result<Child>::failure(system_text(error));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::setpgid(0, 0);
        if (go.read >= 0) {
            ::close(go.write);
            char byte = 0;
            if (read_retrying(go.read, &byte, 1) != 1) {
                errno = ECHILD; // no guard: the launcher gave up on this child or is gone
                child_fail(report.write);
            }
        }
        ::setpriority(PRIO_PROCESS, 0, priority);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
            ::sigaction(s, &dfl, nullptr);
        const int null_in = ::open("/dev/null", O_RDONLY);
        if (null_in < 0 || ::dup2(null_in, 0) < 0) child_fail(report.write);
        if (launch.capture_output) {
            const int null_out = outputs ? -1 : ::open("/dev/null", O_WRONLY);
            if (outputs ? ::dup2(out.write, 1) < 0 : null_out < 0 || ::dup2(null_out, 1) < 0)
                child_fail(report.write);
            const int null_err = errors ? -1 : ::open("/dev/null", O_WRONLY);
            if (errors ? ::dup2(err.write, 2) < 0 : null_err < 0 || ::dup2(null_err, 2) < 0)
                child_fail(report.write);
        } else {
            const int null_out = ::open("/dev/null", O_WRONLY);
            if (null_out < 0 || ::dup2(null_out, 1) < 0 || ::dup2(null_out, 2) < 0) child_fail(report.write);
        }
        if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) child_fail(report.write);
        for (const Inherited& h : launch.inherit)
            if (::fcntl(static_cast<int>(h.handle), F_SETFD, 0) != 0) child_fail(report.write);
        ::execve(program->c_str(), argv.data(), envp.data());
        child_fail(report.write);
    }
    // Also here, so a cancel right after the start finds the group.
    ::setpgid(pid, pid);
    int guard_error = 0;
    if (launch.end_with_launcher) {
        struct rlimit files {};
        const long max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                                ? static_cast<long>(std::min<rlim_t>(files.rlim_cur, 1u << 20))
                                : 65536;
        ::close(go.read);
        if (const auto g = start_guard(pid, max_fd)) {
            {
                std::lock_guard lock(guards_mutex);
                guards[static_cast<uint32_t>(pid)] = *g;
            }
            const char yes = 1;
            if (::write(go.write, &yes, 1) != 1) guard_error = errno;
        } else {
            guard_error = errno;
        }
        ::close(go.write); // without the byte the child ends before its exec
    }
    ::close(report.write);
    report.write = -1;
    if (out.write >= 0) ::close(out.write);
    if (err.write >= 0) ::close(err.write);
    int child_error = 0;
    const ssize_t n = read_retrying(report.read, &child_error, sizeof child_error);
    ::close(report.read);
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        if (guard_error) child_error = guard_error;
        if (out.read >= 0) ::close(out.read);
        if (err.read >= 0) ::close(err.read);
        end_guard(static_cast<uint32_t>(pid)); // before the id is released
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return Result<Child>::failure(system_text(child_error));
    }
    return Child{static_cast<uint32_t>(pid), out.read, err.read};
}

long read_pipe(int fd, char* buffer, size_t size) {
    return static_cast<long>(read_retrying(fd, buffer, size));
}

void close_pipe(int fd) {
    if (fd >= 0) ::close(fd);
}

Result<int> wait_child_exit(uint32_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno != EINTR) return Result<int>::failure(system_text(errno));
    }
    if (info.si_code == CLD_EXITED) return info.si_status;
    return 128 + info.si_status; // killed or dumped: the shell's convention
}

Result<std::optional<ChildEnd>> child_end(uint32_t pid, bool wait) {
    using R = Result<std::optional<ChildEnd>>;
    siginfo_t info{};
    for (;;) {
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (wait ? 0 : WNOHANG)) == 0)
            break;
        if (errno != EINTR) return R::failure(system_text(errno));
    }
    if (info.si_pid == 0) return std::optional<ChildEnd>();
    if (info.si_code == CLD_EXITED) return std::optional<ChildEnd>(ChildEnd{info.si_status});
    return std::optional<ChildEnd>(ChildEnd{std::nullopt});
}

void reap_child(uint32_t pid) {
    end_guard(pid);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
    }
}

std::optional<int> run_and_wait(const ChildLaunch& launch) {
    ChildLaunch quiet = launch;
    quiet.capture_output = false;
    const auto child = start_child(quiet);
    if (!child) return std::nullopt;
    const auto code = wait_child_exit(child->pid);
    reap_child(child->pid);
    if (!code) return std::nullopt;
    return code.value();
}

void kill_process_tree(uint32_t pid) {
    if (pid == 0) return;
    // Each child leads a group of its own; its descendants stay in it.
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

void end_children_of_launcher() {
    std::lock_guard lock(guards_mutex);
    for (auto& [child, g] : guards)
        if (g.write_fd >= 0) {
            ::close(g.write_fd); // the guard ends the child's group
            g.write_fd = -1;
        }
}

bool process_exists(uint32_t pid) {
    return pid != 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

uint32_t current_process_id() {
    return static_cast<uint32_t>(::getpid());
}

namespace {

// A folder held open for the children that inherit it.
struct HeldFolder {
    int fd;
    ~HeldFolder() { ::close(fd); }
};

} // namespace

Result<LoaderEntry> loader_search_entry(const std::filesystem::path& folder) {
    std::error_code ec;
    const std::string path = std::filesystem::absolute(folder, ec).string();
    if (ec) return Result<LoaderEntry>::failure(ec.message());
    if (path.find_first_of(":;$") == std::string::npos) return LoaderEntry{path, std::nullopt};
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Result<LoaderEntry>::failure(system_text(errno));
    // Above the standard streams, which the child's start replaces.
    if (fd < 3) {
        const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int error = errno;
        ::close(fd);
        if (high < 0) return Result<LoaderEntry>::failure(system_text(error));
        fd = high;
    }
    std::shared_ptr<const HeldFolder> held(new HeldFolder{fd});
    // The child's own view of the handle: the same number there.
    return LoaderEntry{"/proc/self/fd/" + std::to_string(fd), Inherited{fd, std::move(held)}};
}

char path_list_separator() {
    return ':';
}

void print_console_line(const std::string& text) {
    static std::mutex stdout_lock;
    std::lock_guard lock(stdout_lock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace tervalis::platform
