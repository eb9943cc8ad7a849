/*
 * Writes screenshots and their side files on a background thread, so that the code requesting them
 * does not wait for the disk. Jobs enter a queue under a mutex, and the thread takes them out one
 * by one and does the encoding with the mutex released. A separate process-wide counter follows
 * requested files, which lets the run end wait for all writers at once. Pushing a job does not
 * raise that counter, but finishing one lowers it, so the requester has to raise it once for each
 * job.
 */
#include "gfx/output/picture/screenshot_writer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "core/config.h"
#include "core/log.h"
#include "gfx/output/picture/hdr_screenshot.h"
#include "gfx/output/picture/png_file.h"
#include "platform/process.h"

namespace zelk::gfx {

namespace {
std::atomic<uint64_t> g_pending{0};
// The run end waits on this for the count to reach 0.
std::mutex g_pending_mutex;
std::condition_variable g_pending_cv;
} // namespace

void raise_pending_screenshots() {
    g_pending.fetch_add(1, std::memory_order_acq_rel);
}
void lower_pending_screenshots() {
    uint64_t v = g_pending.load(std::memory_order_acquire);
    // Takes one off but never goes below 0, so a surplus call cannot wrap the count to a huge
    // value. A failed exchange reloads `v`, and the test runs again.
    while (v && !g_pending.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) {
    }
    // `v` is the count before the decrement, so 1 means that the last file is done. Taking the
    // mutex before notifying closes the gap in which a waiter has seen a non-zero count but is not
    // asleep yet and would miss the wake-up.
    if (v <= 1) {
        std::lock_guard<std::mutex> lock(g_pending_mutex);
        g_pending_cv.notify_all();
    }
}
uint64_t pending_screenshot_count() {
    return g_pending.load(std::memory_order_acquire);
}

bool wait_screenshots(uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(g_pending_mutex);
    return g_pending_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [] { return pending_screenshot_count() == 0; });
}

// Shrinks by a whole factor in both directions, so the aspect ratio stays nearly the same. A
// 1920x1080 image has f = 6 and gives 320x180, while a 500-pixel-wide one has f = 1 and is copied
// at full size.
Thumbnail make_thumbnail(const uint8_t* rgba, uint32_t width, uint32_t height) {
    Thumbnail t;
    if (!width || !height) return t;
    uint32_t f = width / 320;
    if (f < 2) f = 1;
    // Fewer rows than one block would make a height of 0: at 1280x3, f is 4 and 3 / 4 rounds down
    // to nothing.
    if (height < width / 320) return t;
    // Pixels that don't fill a block at the right and bottom edges are dropped. A width of 1366
    // gives f = 4 and 341 columns, which use 1364 pixels.
    t.width = width / f;
    t.height = height / f;
    t.rgb.resize(size_t(t.width) * t.height * 3);
    const uint32_t area = f * f;
    uint8_t* out = t.rgb.data();
    for (uint32_t y = 0; y < t.height; ++y)
        for (uint32_t x = 0; x < t.width; ++x) {
            uint32_t sum[3] = {0, 0, 0};
            for (uint32_t dy = 0; dy < f; ++dy) {
                const uint8_t* row = rgba + (size_t(y * f + dy) * width + size_t(x) * f) * 4;
                for (uint32_t dx = 0; dx < f; ++dx)
                    for (int c = 0; c < 3; ++c)
                        sum[c] += row[dx * 4 + c];
            }
            for (int c = 0; c < 3; ++c)
                *out++ = static_cast<uint8_t>(sum[c] / area);
        }
    return t;
}

void write_thumbnail(const std::string& name, const uint8_t* rgba, uint32_t width, uint32_t height) {
    static const bool on = get_bool("gfx", "screenshot_thumb", false);
    if (!on || !width || !height) return;
    const Thumbnail t = make_thumbnail(rgba, width, height);
    if (t.rgb.empty()) return;
    std::string bytes("NXTHUMB1", 8);
    // Both sizes are written low byte first whatever the host's byte order, so 320 becomes 40 01
    // 00 00 in hex.
    for (uint32_t v : {t.width, t.height})
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
    bytes.append(reinterpret_cast<const char*>(t.rgb.data()), t.rgb.size());
    std::ofstream out(name + ".thumb", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ScreenshotWriter::~ScreenshotWriter() {
    drain();
}

void ScreenshotWriter::push(ScreenshotJob job) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
    // The thread starts with the first job and again with the first job after a drain. `stop_`
    // must be cleared before that, or the new thread would leave as soon as the queue is empty.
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
    // Joined outside the lock, because the thread needs the mutex to take the remaining jobs and
    // to see the stop flag.
    if (thread_.joinable()) thread_.join();
}

void ScreenshotWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // A stop request does not end the loop while jobs remain: the thread returns only once the
        // queue is empty.
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return; // stopping and drained
        ScreenshotJob job = std::move(queue_.front());
        queue_.pop_front();
        // Released during the slow file work so that push() never waits for an encode.
        lock.unlock();
        const std::string tmp = job.name + ".tmp";
        if (save_png(tmp, job.pixels.data(), job.width, job.height) && platform::rename_file(tmp, job.name))
            log_message(LOG_INFO, "gfx", "screenshot %ux%u written to %s", job.width, job.height,
                        job.name.c_str());
        else
            log_message(LOG_ERROR, "gfx", "screenshot %s could not be written", job.name.c_str());
        // Frames without a heat map have no HDR side files.
        if (!job.heat.empty()) {
            const std::string heat = hdr_side_file(job.name, ".hdrmap.png"),
                              pfm = hdr_side_file(job.name, ".pfm");
            if (!save_png(heat, job.heat.data(), job.width, job.height) ||
                !write_pfm(pfm, job.linear, job.width, job.height, 1.0f))
                log_message(LOG_ERROR, "gfx", "HDR screenshot side files of %s could not be written",
                            job.name.c_str());
        }
        write_thumbnail(job.name, job.pixels.data(), job.width, job.height);
        // Lowered after the side files and the thumbnail, and on failure too, so a waiter neither
        // wakes early nor hangs on a job that could not be written.
        lower_pending_screenshots();
        lock.lock();
    }
}

} // namespace zelk::gfx
