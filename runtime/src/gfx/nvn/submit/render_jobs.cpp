/*
 * Jobs posted by any thread pass through one mutex-guarded deque and run in posting order on the
 * thread that calls drain_render_jobs. Posting is refused until set_render_jobs_running(true),
 * while a drain ignores that flag and still runs what was queued before a stop. The same Queue
 * object holds the device pointer and the counters, which are atomics read without the mutex.
 */
#include "gfx/nvn/submit/render_jobs.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace zelk::nvn {
namespace {

struct Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    std::atomic<bool> running{false};
    std::atomic<uint64_t> queued{0};
    std::atomic<uint32_t> presents{0};
    std::atomic<gfx::Device*> device{nullptr};
    std::atomic<int64_t> without_image{0};
};
Queue& queue() {
    static Queue q;
    return q;
}

} // namespace

bool render_jobs_running() {
    return queue().running.load(std::memory_order_acquire);
}
void set_render_jobs_running(bool running) {
    queue().running.store(running, std::memory_order_release);
}

bool post_render_job(std::function<void()> job) {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    if (!q.running.load(std::memory_order_relaxed)) return false;
    q.jobs.push_back(std::move(job));
    // Counts every job ever accepted; draining does not lower it, so it is not the queue's length.
    q.queued.fetch_add(1, std::memory_order_relaxed);
    return true;
}

size_t drain_render_jobs() {
    Queue& q = queue();
    size_t n = 0;
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(q.mutex);
            if (!q.jobs.empty()) {
                job = std::move(q.jobs.front());
                q.jobs.pop_front();
            } else {
                return n;
            }
        }
        // Runs outside the lock so that a job can post another one. That one runs in the same
        // drain: a job that posts one more gives a count of 2.
        job();
        ++n;
    }
}

uint64_t queued_render_jobs() {
    return queue().queued.load(std::memory_order_relaxed);
}
gfx::Device* render_device() {
    return queue().device.load(std::memory_order_acquire);
}
void set_render_device(gfx::Device* device) {
    queue().device.store(device, std::memory_order_release);
}
int64_t textures_without_image() {
    return queue().without_image.load(std::memory_order_relaxed);
}
void count_texture_without_image(int64_t n) {
    queue().without_image.fetch_add(n, std::memory_order_relaxed);
}

uint32_t present_count() {
    return queue().presents.load(std::memory_order_relaxed);
}
void count_present() {
    queue().presents.fetch_add(1, std::memory_order_relaxed);
}

} // namespace zelk::nvn
