// The launcher's own pool for task commands: a thread is added whenever every
// thread is busy (a task may wait minutes on an open dialog), so a
// task never waits behind another one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tervalis {

class TaskPool {
  public:
    explicit TaskPool(size_t max_threads = 64);
    ~TaskPool(); // runs what was queued, then joins
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void post(std::function<void()> task);

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    size_t max_;
    bool stopping_ = false;
};

} // namespace tervalis
