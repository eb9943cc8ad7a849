#include "platform/stop_signal.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

namespace tervalis::platform {
namespace {

int g_pipe[2] = {-1, -1};

// Libraries may have started threads before main, so the request can land on
// any thread: the handler only wakes the watcher.
void on_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    // The stop is under way: a second request ends the process at once, whatever
    // the stop is waiting for.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

void watch_stop_signals(std::function<void()> on_stop) {
    if (::pipe(g_pipe) != 0) return;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::thread([on_stop = std::move(on_stop)] {
        char byte = 0;
        while (::read(g_pipe[0], &byte, 1) < 0) {
        }
        on_stop();
    }).detach();
}

} // namespace tervalis::platform
