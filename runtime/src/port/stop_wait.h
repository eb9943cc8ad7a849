#pragma once
// What the port layer's threads share: sleeps that the shut-down wakes at once (so each host
// thread is joined within its current wait, never left touching guest memory as the process
// ends), per-thread scratch blocks, and the comma-separated lists of the [qorn] keys.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelk::port {

class StopWait {
  public:
    // Sleeps up to ms or until stop(); false once the thread must end.
    bool nap(double ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::microseconds(int64_t(ms * 1000)), [&] { return stopped_; });
        return !stopped_;
    }
    bool stopped() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopped_;
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
    }
    void restart() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = false;
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
};

// A block of per-thread scratch, made on the thread's first use. Only its pointer lives in
// thread-local storage: the runtime may be loaded late, where static TLS is scarce.
template <typename T> T& thread_block() {
    thread_local std::unique_ptr<T> block;
    if (!block) block = std::make_unique<T>();
    return *block;
}

// The pieces between commas, in order (empty pieces kept).
inline std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(',', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

} // namespace zelk::port
