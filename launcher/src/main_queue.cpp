#include "main_queue.h"

namespace tervalis {

void MainQueue::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (quit_) return; // dropped unrun, outside the lock
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void MainQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
        if (quit_) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

void MainQueue::quit() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        dropped.swap(jobs_);
    }
    wake_.notify_all();
    // Destroyed here, unrun: whoever waits on one of them learns it is gone.
}

} // namespace tervalis
