/*
 * Starts a child program with its standard input and output on pipes. The constructor waits for
 * the child's one result line and parses it, so a test finds the result ready. The child then
 * stays alive until its input closes or it is killed.
 */
#pragma once
// Probe processes that take a console-core slot and hold it until released.
#include "sched_support.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sched_test {

// The defaults remain when no result line arrives, so a slot of -2 means the probe never reported.
struct ProbeResult {
    int slot = -2, enabled = 0, soft = 0;
    unsigned long long pool = 0, cores = 0;
};

// A probe process holding its slot until release().
struct Probe {
    pid_t pid = -1;
    int to_child = -1;
    ProbeResult result;
    std::string log;

    Probe(const std::string& log_path) : log(log_path) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(SLOT_PROBE, SLOT_PROBE, log_path.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails; _exit skips the exit handlers copied from the test
            // program.
            _exit(127);
        }
        // With out[1] still open here, fgets would wait forever for a child that died without
        // printing.
        close(in[0]);
        close(out[1]);
        to_child = in[1];
        FILE* f = fdopen(out[0], "r");
        char line[256] = {};
        if (f && std::fgets(line, sizeof line, f))
            std::sscanf(line, "slot=%d enabled=%d soft=%d pool=%llx cores=%llx", &result.slot,
                        &result.enabled, &result.soft, &result.pool, &result.cores);
        if (f) fclose(f);
    }
    void release() {
        // The close comes before the wait, because the child reads its input until end of file.
        if (to_child >= 0) close(to_child);
        to_child = -1;
        if (pid > 0) waitpid(pid, nullptr, 0);
        pid = -1;
    }
    void kill_hard() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            // Clearing pid and to_child leaves nothing for the destructor's release() to do.
            pid = -1;
        }
        if (to_child >= 0) close(to_child);
        to_child = -1;
    }
    ~Probe() { release(); }
    bool log_has(const std::string& text) const {
        std::ifstream in(log);
        std::string l;
        while (std::getline(in, l))
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

std::string setup(const char* tag) {
    auto dir = sched_test::temp_dir(tag);
    // Probes inherit this variable through fork and execl, so call setup() before creating them.
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    return dir.string();
}

} // namespace sched_test
