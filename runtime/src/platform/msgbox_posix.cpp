#include "platform/msgbox.h"
#include "platform/msgbox_os.h"

#include "platform/process.h"

#include <cerrno>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zelk::platform {

namespace {

constexpr size_t kPipeTextMax = 16384;

bool env_set_nonempty(const char* name) {
    auto v = get_env(name);
    return v && !v->empty();
}

bool program_on_path(const std::string& name) {
    auto path = get_env("PATH");
    if (!path) return false;
    size_t start = 0;
    while (start <= path->size()) {
        size_t end = path->find(':', start);
        if (end == std::string::npos) end = path->size();
        std::string dir = path->substr(start, end - start);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Runs the program with the arguments as they are (no shell: the text cannot become a
// command), feeding it the given standard input, and waits for it. False when it could not be
// started or failed.
bool run_dialog(const std::vector<std::string>& args, const std::string* input = nullptr) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) {
        if (::pipe(fds) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return false;
        }
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
    }
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (input) {
        // Written while this process still holds the read end, so an early exit of the dialog
        // cannot raise SIGPIPE; the text is short and a pipe holds 64 KiB, so this never waits.
        if (rc == 0) {
            size_t size = input->size() < kPipeTextMax ? input->size() : kPipeTextMax;
            const char* p = input->data();
            while (size > 0) {
                ssize_t n = ::write(fds[1], p, size);
                if (n <= 0) break;
                p += n;
                size -= static_cast<size_t>(n);
            }
        }
        ::close(fds[0]);
        ::close(fds[1]);
    }
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // zenity answers 5 on its own time-out and 1 on "closed": the box was shown all the same.
    return WIFEXITED(status) &&
           (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1 || WEXITSTATUS(status) == 5);
}

} // namespace

bool msgbox_os::display_present() {
    return env_set_nonempty("DISPLAY") || env_set_nonempty("WAYLAND_DISPLAY");
}

bool msgbox_os::show_box(const std::string& t, const std::string& m, MessageBoxIcon icon) {
    const std::string timeout = std::to_string(kMessageBoxTimeoutSeconds);
    if (program_on_path("zenity")) {
        const char* kind = icon == MessageBoxIcon::error     ? "--error"
                           : icon == MessageBoxIcon::warning ? "--warning"
                                                             : "--info";
        if (run_dialog({"zenity", kind, "--no-markup", "--title", t, "--text", m, "--timeout", timeout}))
            return true;
    }
    // xmessage reads the text from standard input, so a text that starts with '-' is never
    // taken for one of its options.
    if (env_set_nonempty("DISPLAY") && program_on_path("xmessage"))
        return run_dialog({"xmessage", "-center", "-title", t, "-buttons", "OK", "-default", "OK", "-timeout",
                           timeout, "-file", "-"},
                          &m);
    return false;
}

} // namespace zelk::platform
