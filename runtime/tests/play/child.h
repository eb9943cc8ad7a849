#pragma once
// Runs a body in a forked child whose working folder is dir; outside runs in the parent while
// the child lives. Gives the child's exit code (-1 when it did not exit; 99 when body returned).
#include <csignal>
#include <filesystem>
#include <functional>

#include <sys/wait.h>
#include <unistd.h>

namespace play_test {

inline int run_in_child(const std::filesystem::path& dir, const std::function<void()>& body,
                        const std::function<void()>& outside = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        std::filesystem::current_path(dir);
        body();
        _exit(99);
    }
    if (outside) outside();
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same, with an outside action that a busy machine may deliver before the child is ready
// for it (a key to a window not yet focused): it is repeated until the child ends, bounded.
inline int run_in_child_until_exit(const std::filesystem::path& dir, const std::function<void()>& body,
                                   const std::function<void()>& action) {
    pid_t pid = fork();
    if (pid == 0) {
        std::filesystem::current_path(dir);
        body();
        _exit(99);
    }
    int status = 0;
    for (int round = 0; round < 120; ++round) {
        action();
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            usleep(10000);
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

} // namespace play_test
