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
    // HDR frames also give a heat map (RGBA8, ".hdrmap.png") and linear values (".pfm").
    std::vector<uint8_t> heat;
    std::vector<float> linear;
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

// The small thumbnail beside a screenshot ("<name>.thumb": "NXTHUMB1", u32 width, u32 height,
// RGB bytes top to bottom), block averages of f x f pixels with f = width / 320 (1 below 2). Empty
// when the image is too flat for it.
struct Thumbnail {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
};
Thumbnail make_thumbnail(const uint8_t* rgba, uint32_t width, uint32_t height);
// Writes name + ".thumb" when [gfx] screenshot_thumb is on (read once per process); failures are
// silent.
void write_thumbnail(const std::string& name, const uint8_t* rgba, uint32_t width, uint32_t height);

// Files requested and not yet written or given up (process-wide).
void raise_pending_screenshots();
void lower_pending_screenshots();
uint64_t pending_screenshot_count();
// Waits until every requested file is written or given up, at most `timeout_ms` (the run end's
// 15 s); false when some are still pending then.
bool wait_screenshots(uint32_t timeout_ms = 15000);

} // namespace zelk::gfx
