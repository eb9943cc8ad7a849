#pragma once
// One writer thread for every screenshot file of a renderer, fed by a queue: files go through
// "<name>.tmp" and a rename, so a cut run leaves no half PNG; drain() waits until the queue is
// empty and stops the thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelk::gfx {

struct ScreenshotJob {
    std::string name;
    std::vector<uint8_t> pixels;
    uint32_t width = 0, height = 0;
};

class ScreenshotWriter {
public:
    ScreenshotWriter() = default;
    ~ScreenshotWriter();
    ScreenshotWriter(const ScreenshotWriter&) = delete;
    ScreenshotWriter& operator=(const ScreenshotWriter&) = delete;

    void push(ScreenshotJob job);
    void drain();
    // Threads this writer started (one while it runs).
    uint32_t threads_started() const { return started_; }

private:
    void run();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<ScreenshotJob> queue_;
    std::thread thread_;
    bool stop_ = false;
    uint32_t started_ = 0;
};

// Files requested and not yet written or given up (process-wide).
void raise_pending_screenshots();
void lower_pending_screenshots();
uint64_t pending_screenshot_count();

} // namespace zelk::gfx
