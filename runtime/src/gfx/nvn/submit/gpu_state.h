#pragma once
// The GPU context record shared by the back end's units (context, submissions, destroys,
// waits, timing). Only those units include it.
#include "core/metrics.h"
#include "gfx/nvn/submit/gpu_context.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace zelk::nvn {

struct DestroyEntry {
    uint64_t serial = 0;
    RenderJob job;
    bool reaper_allowed = false;
};

struct GpuContext {
    gfx::Device* device = nullptr;
    Renderer* renderer = nullptr;
    gfx::FrameLimiter* limiter = nullptr;
    bool keep_aspect = false;

    // Timeline state.
    VkSemaphore timeline = VK_NULL_HANDLE;
    std::atomic<uint64_t> completed{0};
    uint64_t last_ended = 0;
    std::vector<SubmitSlot*> batch;
    uint32_t batch_limit = 1;
    bool frame_mode = false;
    uint64_t last_flushed = 0;
    std::atomic<uint64_t> last_flushed_atomic{0};
    std::atomic<uint64_t> wanted{0};
    uint64_t being_recorded = 0;
    std::atomic<uint64_t> last_recorded{0};
    std::atomic<uint64_t> last_assigned{0};
    bool async_submit = true;
    int64_t test_throw_every = 0;

    std::array<SubmitSlot, kSubmitSlots> slots;
    uint32_t next_slot = 0;

    // GPU timing.
    VkQueryPool timestamps = VK_NULL_HANDLE;
    VkQueryPool pass_timestamps = VK_NULL_HANDLE;
    int64_t gpu_stats = 0;
    uint64_t newest_gpu_ts = 0;
    uint64_t latest_end_ts = 0;
    std::atomic<uint64_t> busy_ns{0};
    std::map<std::string, std::pair<double, uint64_t>> pass_stats;

    std::array<std::atomic<uint64_t>, kGpuCounterCount> counters{};

    // The render thread and its queue.
    std::thread thread;
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<RenderJob> jobs;
    bool stop = false;
    std::atomic<uint64_t> render_tid{0};

    // Deferred destruction.
    std::mutex destroy_mutex;
    std::vector<RenderJob> pending_render;
    std::vector<RenderJob> pending_retire;
    std::deque<DestroyEntry> destroy_queue;
    bool reaper_on = true;

    std::mutex notes_mutex;
    std::map<std::string, uint64_t> notes;

    std::atomic<uint64_t> submit_throw_counter{0};
    VkFence idle_fence = VK_NULL_HANDLE; // bounded idle waits of the queue
    // Woken at every flush: waiters on other threads wait here until their serial reached the
    // queue, so no Vulkan wait starts before its signal was submitted.
    // One thread at a time waits in the driver; the others poll the value in short slices.
    std::mutex wait_mutex;
    std::condition_variable wait_cv;
    bool waiter_active = false;
    std::mutex flushed_mutex;
    std::condition_variable flushed_cv;
};

// The process-wide context: null while the back end is not up.
GpuContext* gpu_ctx();

// Render-thread pieces the units share.
void flush_batch(GpuContext& g);
// Waits until the serial was passed to the queue or the steady-clock deadline (ns) passed.
bool wait_flushed(GpuContext& g, uint64_t serial, uint64_t deadline_ns);
bool batch_flush_due(GpuContext& g);
void move_pending_destroys(GpuContext& g);
void run_all_destroys(GpuContext& g);
// Vulkan waits bounded by [gfx] gpu_wait_timeout_ms; a hang or an error is a lost device.
uint64_t gpu_wait_limit_ns();
// Waits for the timeline to reach the serial until the steady-clock deadline (UINT64_MAX: none).
VkResult timeline_wait_until(GpuContext& g, uint64_t serial, uint64_t deadline_ns);
bool bounded_timeline_wait(GpuContext& g, uint64_t serial, const char* call);
void bounded_queue_idle(GpuContext& g, const char* call);

// The pool copy-back hold: no serial counts as completed before its copy-back finished.
std::atomic<uint64_t>& held_serial();
std::mutex& copyback_mutex();
std::condition_variable& copyback_cv();

// GPU timing on the render thread.
void setup_gpu_timing(GpuContext& g);
void destroy_gpu_timing(GpuContext& g);
void write_start_timestamps(GpuContext& g, Frame& f);
void write_end_timestamps(GpuContext& g, Frame& f);
void read_slot_timings(GpuContext& g, SubmitSlot& slot);
void setup_gpu_checkpoints(GpuContext& g);

// The render-queue gauge and the deferred-destroy gauge.
GaugeCounter& render_queue_gauge();
GaugeCounter& deferred_destroy_gauge();

} // namespace zelk::nvn
