/*
 * Queues screenshots and writes them on a background thread that the first push starts. The
 * pending count is separate from the queue: the writer lowers it after each job, written or
 * failed, but push does not raise it, so whoever requests a screenshot must.
 */
#include "gfx/picture/screenshot_writer.h"

#include <atomic>
#include <cstdio>

#include "core/log.h"
#include "gfx/picture/png_file.h"
#include "platform/process.h"

namespace zelk::gfx {

namespace {
std::atomic<uint64_t> g_pending{0};
} // namespace

void raise_pending_screenshots() { g_pending.fetch_add(1, std::memory_order_acq_rel); }
void lower_pending_screenshots() {
    uint64_t v = g_pending.load(std::memory_order_acquire);
    // The exchange loop stops at zero, so a surplus call cannot wrap the unsigned count.
    while (v && !g_pending.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) {
    }
}
uint64_t pending_screenshot_count() { return g_pending.load(std::memory_order_acquire); }

ScreenshotWriter::~ScreenshotWriter() { drain(); }

void ScreenshotWriter::push(ScreenshotJob job) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
    // After a drain the joined thread is no longer joinable, so a later push clears stop_ and
    // starts a new one.
    if (!thread_.joinable()) {
        stop_ = false;
        thread_ = std::thread([this] { run(); });
        ++started_;
    }
    cv_.notify_one();
}

void ScreenshotWriter::drain() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        cv_.notify_one();
    }
    // Joined without the mutex, which run() needs to finish the remaining jobs.
    if (thread_.joinable()) thread_.join();
}

void ScreenshotWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return; // stopping and drained
        ScreenshotJob job = std::move(queue_.front());
        queue_.pop_front();
        // Encoding and disk work happen unlocked, so push does not wait for them.
        lock.unlock();
        const std::string tmp = job.name + ".tmp";
        if (save_png(tmp, job.pixels.data(), job.width, job.height) && platform::rename_file(tmp, job.name))
            log_message(LOG_INFO, "gfx", "screenshot %ux%u written to %s", job.width, job.height, job.name.c_str());
        else
            log_message(LOG_ERROR, "gfx", "screenshot %s could not be written", job.name.c_str());
        lower_pending_screenshots();
        lock.lock();
    }
}

} // namespace zelk::gfx
