#pragma once
// A private X server (Xvfb) with openbox for the window tests: the server tells its display
// number through a pipe; openbox is ready once it lists its clients on the root window, the last
// step of its start. It names itself on the root window earlier, and a window mapped between the
// two may never be managed: it stays unmapped and SDL waits for ever for its MapNotify. The server
// runs with -noreset: by default it resets whenever its last client leaves, and a client that
// connects during that reset (openbox right after a probing xprop) is turned away.
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace xvfb {

class Session {
  public:
    // screen: Xvfb's "WxHxD" for screen 0.
    explicit Session(const char* screen = "1280x1024x24") : screen_(screen) {
        // A server whose socket does not answer (seen under load, with stale locks of killed
        // runs about) is replaced by a fresh one: this is set-up, not the test.
        for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt)
            start_server();
        if (display_.empty()) return;
        wm_ = fork();
        if (wm_ == 0) {
            execlp("openbox", "openbox", static_cast<char*>(nullptr));
            _exit(127);
        }
        // openbox lists its clients when it has started; one that has exited never will, so the
        // wait ends there rather than at the bound.
        for (int i = 0; i < 3000 && !wm_ready(); ++i) {
            if (waitpid(wm_, nullptr, WNOHANG) == wm_) {
                wm_ = -1;
                break;
            }
            usleep(10000);
        }
    }
    ~Session() {
        for (pid_t p : {wm_, xvfb_})
            if (p > 0) {
                kill(p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
    }
    bool ok() const { return !display_.empty() && wm_ > 0 && wm_ready(); }
    const std::string& display() const { return display_; }

  private:
    void start_server() {
        int fds[2];
        if (pipe(fds) != 0) return;
        xvfb_ = fork();
        if (xvfb_ == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen_.c_str(), "-nolisten",
                   "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // The server writes the number and then its newline in two writes; the pipe stays open
        // until the newline came, or the second write fails and the server ends itself.
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c; // blocks until the server is up
        close(fds[0]);
        if (c == '\n' && !number.empty()) {
            std::string display = ":" + number;
            setenv("DISPLAY", display.c_str(), 1);
            for (int i = 0; i < 1000; ++i) {
                if (server_answers()) {
                    display_ = display;
                    return;
                }
                usleep(10000);
            }
        }
        kill(xvfb_, SIGKILL);
        waitpid(xvfb_, nullptr, 0);
        xvfb_ = -1;
    }
    static bool server_answers() { return std::system("xprop -root >/dev/null 2>&1") == 0; }
    static bool wm_ready() {
        return qorn_test::run("xprop -root _NET_CLIENT_LIST 2>/dev/null").find("window id") !=
               std::string::npos;
    }
    pid_t xvfb_ = -1, wm_ = -1;
    std::string display_;
    std::string screen_;
};

} // namespace xvfb
