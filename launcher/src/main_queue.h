// The shell's main thread when there is no window: jobs posted from any thread
// run one at a time on the thread that calls run(), as inline commands do on
// the window's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace tervalis {

class MainQueue {
  public:
    void post(std::function<void()> job);
    void run(); // until quit()
    // Ends run() after the job it is running; jobs still queued, and any posted
    // later, are destroyed unrun.
    void quit();

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool quit_ = false;
};

} // namespace tervalis
