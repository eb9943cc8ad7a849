#pragma once
// The stop request of a diagnostics thread that waits between polls: a stop ends the wait at
// once instead of after the poll.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zelk::diag {

class StopSignal {
  public:
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
    }
    void request() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
    }
    // True when a stop was requested before or during the wait.
    bool wait_ms(uint64_t ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
};

} // namespace zelk::diag
