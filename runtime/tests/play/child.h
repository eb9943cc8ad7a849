#pragma once
// Runs a body in a forked child whose working folder is dir; outside runs in the parent while
// the child lives. Gives the child's exit code (-1 when it did not exit; 99 when body returned).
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

} // namespace play_test
