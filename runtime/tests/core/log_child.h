#pragma once
// Runs a test body in a forked child with standard error captured, so exit codes,
// stderr texts and process-wide state changes never touch the test runner itself.
#include "support/scratch_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace logtest {

struct ChildResult {
    int exit_code = -1; // -1 when the child died from a signal
    std::string err;    // everything the child wrote to standard error
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The body runs in the child; returning from it exits with 0.
inline ChildResult run_child(const std::function<void()>& body) {
    char tmpl[] = "/tmp/qorn_log_child_XXXXXX";
    int fd = mkstemp(tmpl);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 2);
        body();
        std::fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(fd);
    ChildResult r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = read_file(tmpl);
    unlink(tmpl);
    return r;
}

// A fresh, empty folder, removed when the test process ends.
inline std::string temp_dir() {
    char tmpl[] = "/tmp/qorn_log_test_XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) return std::string("/tmp");
    qorn_test::remove_at_exit(d);
    return std::string(d);
}

} // namespace logtest
