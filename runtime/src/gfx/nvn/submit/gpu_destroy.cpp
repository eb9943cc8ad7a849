// Deferred destruction: a destroy job runs once the submissions recorded before it was queued
// have completed, on the render thread or, when it allows it, on the low-priority reaper.
#include "gfx/nvn/submit/gpu_state.h"

#include "core/log.h"
#include "kernel/kthread.h"
#include "platform/threads.h"

namespace zelk::nvn {
namespace {

// Destroy jobs from any thread land in two pending lists under destroy_mutex. The render thread
// moves them into destroy_queue, each stamped with a serial, and runs them from the front once the
// timeline has reached the stamp. Retire jobs go on to the reaper thread when it is enabled. That
// thread starts with its first job, and its deque and flags are guarded by m. The gauge goes up
// when a job is deferred and down when it runs, so every path has to keep the two in balance.
struct ReaperState {
    std::mutex m;
    std::condition_variable work;
    std::condition_variable idle;
    std::deque<RenderJob> jobs;
    bool busy = false;
    bool stop = false;
    bool started = false;
    std::thread thread;
};

// Never freed, so process exit does not run the destructor of a thread that is still joinable,
// which would end in std::terminate.
ReaperState& reaper_state() {
    static ReaperState* s = new ReaperState();
    return *s;
}

void reaper_main() {
    kernel::set_current_thread_name("nvn-reap");
    if (platform::HostThread* self = platform::adopt_current_thread()) {
        platform::set_thread_priority_level(self, -1);
        platform::release_host_thread(self);
    }
    ReaperState& r = reaper_state();
    std::unique_lock<std::mutex> lock(r.m);
    for (;;) {
        r.work.wait(lock, [&] { return !r.jobs.empty() || r.stop; });
        // A stop is honoured only once the deque is empty, so jobs queued before it still run.
        if (r.stop && r.jobs.empty()) break;
        std::deque<RenderJob> taken = std::move(r.jobs);
        r.jobs.clear();
        // Jobs run without the lock, so pushes never wait for a slow destroy. busy tells
        // reaper_drain that an empty deque does not mean idle yet.
        r.busy = true;
        lock.unlock();
        for (RenderJob& job : taken) {
            job();
            deferred_destroy_gauge().sub(1);
        }
        lock.lock();
        r.busy = false;
        if (r.jobs.empty()) r.idle.notify_all();
    }
    r.busy = false;
    r.idle.notify_all();
}

void reaper_push(RenderJob job) {
    ReaperState& r = reaper_state();
    {
        std::lock_guard<std::mutex> lock(r.m);
        if (!r.started) {
            r.started = true;
            r.thread = std::thread(reaper_main);
            log_message(LOG_INFO, "nvn.gpu",
                        "reaper: Vulkan objects past their last submission are destroyed on a low-priority "
                        "thread ([nvn] reaper)");
        }
        r.jobs.push_back(std::move(job));
    }
    r.work.notify_one();
}

void defer_to(RenderJob job, bool retire) {
    GpuContext* g = gpu_ctx();
    // Without a context the job runs at once on the calling thread and is not counted.
    if (!g) return job();
    std::lock_guard<std::mutex> lock(g->destroy_mutex);
    (retire ? g->pending_retire : g->pending_render).push_back(std::move(job));
    deferred_destroy_gauge().add(1);
}

} // namespace

GaugeCounter& deferred_destroy_gauge() {
    static GaugeCounter* g = new GaugeCounter("nvn.deferred_destroy");
    return *g;
}

void defer_destroy(RenderJob job) {
    defer_to(std::move(job), false);
}
void defer_retire(RenderJob job) {
    defer_to(std::move(job), true);
}

// Checks no serial: the caller must know that the GPU is done with the objects.
void reap_or_run(RenderJob job) {
    GpuContext* g = gpu_ctx();
    if (!g || !g->reaper_on) return job();
    deferred_destroy_gauge().add(1);
    reaper_push(std::move(job));
}

void move_pending_destroys(GpuContext& g) {
    std::vector<RenderJob> render, retire;
    {
        std::lock_guard<std::mutex> lock(g.destroy_mutex);
        // Swapping keeps the lock short. The stamp is read after the swap, so it cannot be older
        // than any job taken here.
        render.swap(g.pending_render);
        retire.swap(g.pending_retire);
    }
    if (render.empty() && retire.empty()) return;
    // The last assigned serial covers every submission that was queued, recording or
    // recorded when the job was deferred, so none of them can still be using its objects.
    const uint64_t stamp = g.last_assigned.load(std::memory_order_acquire);
    for (RenderJob& j : render)
        g.destroy_queue.push_back({stamp, std::move(j), false});
    for (RenderJob& j : retire)
        g.destroy_queue.push_back({stamp, std::move(j), true});
}

void run_deferred_destroys() {
    GpuContext* g = gpu_ctx();
    if (!g) return;
    move_pending_destroys(*g);
    if (g->destroy_queue.empty()) return;
    const uint64_t done = completed_serial();
    // Stamps rise from front to back, so the first unfinished one ends the walk: with stamps 5, 5,
    // 8 and serial 7 completed, two jobs run and the third stays.
    while (!g->destroy_queue.empty() && g->destroy_queue.front().serial <= done) {
        DestroyEntry e = std::move(g->destroy_queue.front());
        g->destroy_queue.pop_front();
        // The gauge is left alone here, because the reaper lowers it after running the job.
        if (g->reaper_on && e.reaper_allowed) {
            reaper_push(std::move(e.job));
        } else {
            deferred_destroy_gauge().sub(1);
            e.job();
        }
    }
}

// Ignores the stamps and the reaper flag, so the GPU must have finished all work first. Jobs
// deferred by these jobs stay in the pending lists.
void run_all_destroys(GpuContext& g) {
    move_pending_destroys(g);
    while (!g.destroy_queue.empty()) {
        DestroyEntry e = std::move(g.destroy_queue.front());
        g.destroy_queue.pop_front();
        deferred_destroy_gauge().sub(1);
        e.job();
    }
}

void reaper_drain() {
    ReaperState& r = reaper_state();
    std::unique_lock<std::mutex> lock(r.m);
    r.idle.wait(lock, [&] { return !r.started || (r.jobs.empty() && !r.busy); });
}

void reaper_stop() {
    ReaperState& r = reaper_state();
    {
        std::lock_guard<std::mutex> lock(r.m);
        if (!r.started || r.stop) return;
        r.stop = true;
    }
    r.work.notify_all();
    // Joined without the lock, which the reaper needs to finish its last jobs.
    if (r.thread.joinable()) r.thread.join();
    std::lock_guard<std::mutex> lock(r.m);
    // Cleared flags let a later push start a new thread.
    r.stop = false;
    r.started = false;
}

bool reaper_running() {
    ReaperState& r = reaper_state();
    std::lock_guard<std::mutex> lock(r.m);
    return r.started;
}

} // namespace zelk::nvn
