#pragma once
// Runs a piece of a test in a forked child with the log going to a file of its own, and
// hands back the exit code and the log text.
#include "core/log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

struct ChildResult {
    int exit_code = -1;
    std::string log;
};

inline ChildResult run_in_child(const std::function<void()>& body) {
    char path[] = "/tmp/guest_child_logXXXXXX";
    int fd = mkstemp(path);
    close(fd);
    pid_t pid = fork();
    if (pid == 0) {
        zelk::open_log(path, 2, 0, 0, 0);
        body();
        zelk::flush_log_now();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ChildResult r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    r.log = ss.str();
    std::remove(path);
    return r;
}

inline int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}
