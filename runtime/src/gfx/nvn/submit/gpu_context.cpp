// The GPU context: bring-up, the render thread "nvn-render", its job queue and tear-down.
#include "gfx/nvn/pipelines/pipeline_hooks.h"
#include "gfx/nvn/shaders/program_stages.h"
#include "gfx/nvn/submit/gpu_context_hooks.h"
#include "gfx/nvn/submit/gpu_state.h"
#include "gfx/output/spatial.h"
#include "gfx/vulkan/gpu_vendor.h"

#include "core/config.h"
#include "core/log.h"
#include "diag/run_summary.h"
#include "gfx/nvn/submit/thread_counters.h"
#include "gfx/nvn/submit/vk_call_worker.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_failure.h"
#include "gfx/vulkan/vk_gauges.h"
#include "kernel/kthread.h"
#include "platform/processor.h"
#include "platform/thread_info.h"
#include "platform/threads.h"

#include <exception>

namespace zelk::nvn {
namespace {

// The published context, null outside the span between bring-up and tear-down. It is written under
// g_bring_up_mutex and read without a lock through gpu_ctx().
std::atomic<GpuContext*> g_ctx{nullptr};
// Held for the whole of tear-down and for the building part of bring-up, so the two cannot overlap
// and two threads cannot build a context at once.
std::mutex g_bring_up_mutex;
thread_local bool t_render_thread = false;
thread_local bool t_exception_report = false;
std::atomic<uint64_t> g_replay_errors{0};
std::atomic<bool (*)(uint32_t, uint64_t)> g_gpu_wait_hook{nullptr};
// Called by tear_down_gpu_context before it runs its release job, while the textures still exist.
std::atomic<void (*)()> g_teardown_release{nullptr};
void (*g_state_reporter)(std::string&) = nullptr;
GpuContextHooks g_hooks;
// Never reset, so the limit on detailed reports holds for the process and not for one context.
std::atomic<uint32_t> g_render_exceptions{0};

struct CounterGauge {
    const char* name;
    GpuCounter index;
};
// Registering and unregistering both walk this table, so a new row is handled at both ends.
constexpr CounterGauge kCounterGauges[] = {
    {"nvn.cnt.draws", kCntDraws},
    {"nvn.cnt.passes", kCntPasses},
    {"nvn.cnt.pass_breaks", kCntPassBreaks},
    {"nvn.cnt.dispatches", kCntDispatches},
    {"nvn.cnt.clears", kCntClears},
    {"nvn.cnt.copies", kCntCopies},
    {"nvn.cnt.submits", kCntQueueSubmits},
    {"nvn.cnt.descriptor_sets", kCntDescriptorSets},
};
constexpr const char* kGpuUsGauge = "nvn.cnt.gpu_us";

void register_counter_gauges() {
    // The lambda copies the index, since the loop's reference is gone by the time the gauge is
    // read. Each read sums the counters afresh and gives 0 without a context.
    for (const CounterGauge& c : kCounterGauges)
        register_gauge(c.name, [i = c.index] { return static_cast<int64_t>(gpu_counters()[i]); });
    // Nanoseconds become whole microseconds: 2,500,999 ns shows as 2500.
    register_gauge(kGpuUsGauge, [] { return static_cast<int64_t>(gpu_busy_ns() / 1000); });
}

void unregister_counter_gauges() {
    for (const CounterGauge& c : kCounterGauges)
        unregister_gauge(c.name);
    unregister_gauge(kGpuUsGauge);
}

// The back end's section of the device-lost report.
void state_report(std::string& out) {
    // Everything printed here is an atomic and no lock is taken, so this part of the report cannot
    // block on a queue mutex held by another thread.
    GpuContext* g = gpu_ctx();
    if (!g) return;
    char line[256];
    // The fixed text is 98 characters and the six numbers take at most 20 each, 218 in all, so the
    // line fits the buffer. Recheck the size when adding a field.
    snprintf(
        line, sizeof line,
        "nvn: last assigned %llu, last recorded %llu, last flushed %llu, completed %llu, render queue %lld, "
        "deferred destroys %lld\n",
        (unsigned long long)g->last_assigned.load(), (unsigned long long)g->last_recorded.load(),
        (unsigned long long)g->last_flushed_atomic.load(), (unsigned long long)g->completed.load(),
        (long long)render_queue_gauge().load(), (long long)deferred_destroy_gauge().load());
    out += line;
    if (void (*fn)(std::string&) = g_state_reporter) fn(out);
}

void describe_for_device_lost(std::string& out, int) {
    state_report(out);
}

// Also handles a slot that was only partly built, and must run when the GPU no longer uses the
// slot: after the idle wait in tear-down, or in a bring-up that has submitted nothing.
void destroy_slot(gfx::Device& d, SubmitSlot& s) {
    for (gfx::Buffer& b : s.extra_buffers)
        gfx::free_buffer(d, b);
    s.extra_buffers.clear();
    // The sets are not freed one by one, since destroying their pools below frees them. Their
    // count is taken off the gauge here.
    gfx::vk_descriptor_sets_gauge().sub(static_cast<int64_t>(s.descriptor_sets));
    for (VkDescriptorPool p : s.descriptor_pools) {
        gfx::vk_entry_points.vkDestroyDescriptorPool(d.device, p, nullptr);
        gfx::vk_descriptor_pools_gauge().sub(1);
    }
    s.descriptor_pools.clear();
    gfx::free_buffer(d, s.upload);
    // Destroying the pool frees its command buffers too, so they are counted off here: the slot's
    // own one plus the used and free ones. With 3 used and 2 free that is 6.
    if (s.pool) {
        gfx::vk_entry_points.vkDestroyCommandPool(d.device, s.pool, nullptr);
        gfx::vk_command_pools_gauge().sub(1);
        gfx::vk_command_buffers_gauge().sub(1 +
                                            static_cast<int64_t>(s.used_cmds.size() + s.free_cmds.size()));
    }
    // Clears the handles and counts, so a second call on the same slot would find no pool to
    // destroy.
    s = SubmitSlot{};
}

// Frees what a (partial) bring-up or the tear-down made; the record goes last.
void destroy_context(GpuContext* g) {
    // The device is borrowed from the caller of bring_up. Only what was made on it is freed here,
    // and the device itself stays.
    gfx::Device& d = *g->device;
    for (SubmitSlot& s : g->slots)
        destroy_slot(d, s);
    destroy_gpu_timing(*g);
    // The fence and the timeline are tested because a bring-up can fail before either is made.
    if (g->idle_fence) {
        gfx::vk_entry_points.vkDestroyFence(d.device, g->idle_fence, nullptr);
        gfx::vk_fences_gauge().sub(1);
    }
    if (g->timeline) {
        gfx::vk_entry_points.vkDestroySemaphore(d.device, g->timeline, nullptr);
        gfx::vk_semaphores_gauge().sub(1);
    }
    delete g;
}

// A render job threw: the first three are logged with the system's commit charge.
void note_render_exception(const char* what) {
    // fetch_add returns the old count, so the values 0, 1 and 2 pass and the fourth exception
    // onwards returns here.
    if (g_render_exceptions.fetch_add(1, std::memory_order_relaxed) >= 3) return;
    const platform::CommitCharge cc = platform::read_commit_charge();
    constexpr double kGiB = double(1ull << 30);
    log_message(
        LOG_ERROR, "nvn.gpu",
        "the render thread \"nvn-render\" met a thrown exception (system commit free %.1f GB of %.1f GB): %s",
        double(cc.free) / kGiB, double(cc.total) / kGiB, what ? what : "?");
}

// The loop holds queue_mutex except while it flushes, sleeps or runs a job. Each round flushes the
// batch if that is due, sleeps if there is nothing to do, then runs one job. Jobs run one at a
// time in the order they were queued.
void render_main(GpuContext* g) {
    t_exception_report = true;
    kernel::set_current_thread_name("nvn-render");
    kernel::register_host_thread("nvn-render", nullptr, 0);
    mark_render_thread();
    // Stored before the first job can run: on_render_thread compares against it, and bring_up
    // waits for it to become non-zero.
    g->render_tid.store(platform::current_thread_id(), std::memory_order_release);
    std::unique_lock<std::mutex> lock(g->queue_mutex);
    for (;;) {
        if (!g->batch.empty()) {
            // Outside frame mode an empty queue also triggers the flush, so recorded work does not
            // sit unsent while the thread sleeps. In frame mode only batch_flush_due decides. When
            // stopping, the flush after the loop takes what is left.
            if (batch_flush_due(*g) || (!g->frame_mode && !g->stop && g->jobs.empty())) {
                // Unlocked so that other threads can go on queueing jobs during the flush.
                lock.unlock();
                flush_batch(*g);
                lock.lock();
            }
        }
        if (!g->stop && g->jobs.empty()) {
            // Waits without a predicate on purpose: a wake-up with neither a job nor a stop goes
            // back to the top, where the batch is checked again. A spurious wake-up costs only one
            // extra round.
            g->queue_cv.wait(lock);
            if (g->jobs.empty() && !g->stop) continue; // a flush request
        }
        if (!g->jobs.empty()) {
            // The job is moved out and removed under the lock, then run without it. A job can
            // therefore queue further work without blocking on its own thread's lock.
            RenderJob job = std::move(g->jobs.front());
            g->jobs.pop_front();
            render_queue_gauge().sub(1);
            lock.unlock();
            try {
                // The first throws are noted with the system's memory state, then handled below.
                try {
                    // A std::exception is noted, thrown on to the outer handler and logged there.
                    // The thread then takes the next job, so one failed job does not end
                    // rendering.
                    job();
                } catch (const std::exception& e) {
                    note_render_exception(e.what());
                    throw;
                } catch (...) {
                    note_render_exception("an exception that is not a std::exception");
                    throw;
                }
            } catch (const std::exception& e) {
                // No first-chance observer on this system: the catch logs.
                log_message(LOG_ERROR, "nvn.gpu", "render job threw: %s", e.what());
            }
            lock.lock();
            // Goes round before looking at stop, so jobs already queued when tear-down begins
            // still run. The break below is reached only with an empty queue.
            continue;
        }
        if (g->stop) break;
    }
    lock.unlock();
    // The loop's idle flush is switched off once stop is set, so work recorded by the last jobs is
    // sent here.
    flush_batch(*g);
    kernel::unregister_host_thread();
}

} // namespace

GaugeCounter& render_queue_gauge() {
    // Allocated and never deleted, so code that runs during process exit can still use the gauge.
    static GaugeCounter* g = new GaugeCounter("nvn.render_queue");
    return *g;
}

// The acquire pairs with the release store in bring_up: whoever sees the pointer also sees the
// fields filled in before it was published. Callers must handle null.
GpuContext* gpu_ctx() {
    return g_ctx.load(std::memory_order_acquire);
}

// A plain copy without a lock. It has to be called before bring_up, which reads pool_set_layout
// and came_up from it.
void set_gpu_context_hooks(const GpuContextHooks& hooks) {
    g_hooks = hooks;
}

const GpuContextHooks& gpu_context_hooks() {
    return g_hooks;
}

bool gpu_context_running() {
    return gpu_ctx() != nullptr;
}

gfx::Device* gpu_device() {
    GpuContext* g = gpu_ctx();
    return g ? g->device : nullptr;
}

void mark_render_thread() {
    t_render_thread = true;
}

// Compares thread ids, so it is false without a context and also until render_main has stored its
// id.
bool on_render_thread() {
    GpuContext* g = gpu_ctx();
    return g && g->render_tid.load(std::memory_order_acquire) == platform::current_thread_id();
}

uint64_t replay_error_count() {
    return g_replay_errors.load(std::memory_order_relaxed);
}
void count_replay_error() {
    g_replay_errors.fetch_add(1, std::memory_order_relaxed);
}
void set_state_reporter(void (*fn)(std::string& out)) {
    g_state_reporter = fn;
}
void set_gpu_wait_hook(bool (*fn)(uint32_t, uint64_t)) {
    g_gpu_wait_hook.exchange(fn);
}
void set_teardown_release(void (*release)()) {
    g_teardown_release.store(release, std::memory_order_release);
}

// Adds two sources: the per-thread counters that count() writes, and the context's own array,
// which note_unimplemented writes to directly. Without a context the result is all zeros.
GpuCounterValues gpu_counters() {
    GpuContext* g = gpu_ctx();
    if (!g) return {};
    GpuCounterValues v = thread_counter_sums();
    for (size_t i = 0; i < v.size(); ++i)
        v[i] += g->counters[i].load(std::memory_order_relaxed);
    return v;
}

// Counts made while no context is up are dropped.
void count(GpuCounter which, uint64_t n) {
    if (gpu_ctx()) thread_count(which, n);
}

uint64_t gpu_busy_ns() {
    GpuContext* g = gpu_ctx();
    return g ? g->busy_ns.load(std::memory_order_relaxed) : 0;
}

void note_unimplemented(const std::string& text) {
    GpuContext* g = gpu_ctx();
    if (!g) return;
    {
        std::lock_guard<std::mutex> lock(g->notes_mutex);
        // The first use of a text inserts it with 0, so the old value 0 marks a new one. Repeats
        // raise the number and return here, which gives one log line and one counted note per text
        // and context. Logging happens after the lock is released.
        if (g->notes[text]++ != 0) return;
        g->counters[kCntUnsupportedNotes].fetch_add(1, std::memory_order_relaxed);
    }
    log_message(LOG_WARN, "nvn.gpu", "not implemented, skipped: %s", text.c_str());
}

std::string describe_unsupported() {
    GpuContext* g = gpu_ctx();
    if (!g) return {};
    std::lock_guard<std::mutex> lock(g->notes_mutex);
    std::string out;
    for (const auto& [text, n] : g->notes)
        out += text + ": " + std::to_string(n) + "\n";
    return out;
}

// Runs fn on the render thread and returns when it has ended. False means there is no context and
// fn did not run.
bool run_on_render_thread(const RenderJob& fn) {
    GpuContext* g = gpu_ctx();
    if (!g) return false;
    // Already on the render thread, fn is called directly: queued, it would wait for the very
    // thread that is waiting for it.
    if (on_render_thread()) {
        fn();
        return true;
    }
    // These live on the caller's stack and the job refers to them. That works only because this
    // function does not return before done is set.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(g->queue_mutex);
        g->jobs.emplace_back([&] {
            // The destructor signals on the way out of the job even if fn throws, so the caller is
            // not left waiting. The exception then goes on to render_main, and the caller still
            // gets true. It notifies with the mutex held, so the caller cannot return and destroy
            // the condition variable during the call.
            struct Release {
                std::mutex& m;
                std::condition_variable& cv;
                bool& done;
                ~Release() {
                    std::lock_guard<std::mutex> l(m);
                    done = true;
                    cv.notify_all();
                }
            } release{m, cv, done};
            fn();
        });
        // Raised under the same lock as the push. The render thread cannot take the job and lower
        // the gauge before it was raised.
        render_queue_gauge().add(1);
    }
    g->queue_cv.notify_one();
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers a job that finished before this wait began, when the notification has
    // already passed.
    cv.wait(lock, [&] { return done; });
    return true;
}

// Builds the context, publishes it, installs the hooks that need it, and starts the render thread
// last. A failure before publication frees what was made and returns false.
bool bring_up(gfx::Device* device, Renderer* renderer, gfx::FrameLimiter* limiter, bool keep_aspect) {
    if (!device) return false;
    // The pipelines count into this context's counters, retire through its queue and take the
    // bindings' pool set layout.
    PipelineHooks pipeline_hooks;
    pipeline_hooks.count = [](PipelineCount what) {
        count(what == PipelineCount::created ? kCntPipelinesCreated : kCntPipelineCacheHits);
    };
    pipeline_hooks.presents = [] { return gpu_counters()[kCntPresents]; };
    pipeline_hooks.retire = [](std::function<void()> job) { defer_retire(std::move(job)); };
    pipeline_hooks.pool_set_layout = g_hooks.pool_set_layout; // made on this context's device
    set_pipeline_hooks(pipeline_hooks);
    // A linked program asks the pipelines for work only while this context runs.
    ProgramLinkHooks link_hooks = program_link_hooks();
    // Changes one member of the hooks already installed and writes them back, so the others keep
    // their values.
    link_hooks.gpu_running = gpu_context_running;
    set_program_link_hooks(link_hooks);
    std::lock_guard<std::mutex> bring_up_lock(g_bring_up_mutex);
    // A repeated call succeeds for the same device and changes nothing in the context: the
    // renderer, limiter and aspect setting passed this time are ignored. Another device is refused
    // until tear-down.
    if (GpuContext* g = gpu_ctx()) return g->device == device;
    // The record is built whole before it is published: a failed step frees it unseen.
    auto* g = new GpuContext();
    g->device = device;
    gfx::set_gpu_vendor(device->properties.vendorID);
    g->renderer = renderer;
    g->limiter = limiter;
    g->keep_aspect = keep_aspect;
    BatchSettings batch =
        parse_submit_batch(get_string("nvn", "submit_batch", "auto"), platform::running_under_wine());
    g->batch_limit = batch.limit;
    g->frame_mode = batch.frame_mode;
    log_message(LOG_INFO, "nvn.gpu", "submit_batch %s (%s)", batch.shown.c_str(), batch.note.c_str());
    g->async_submit = get_bool("nvn", "async_submit", true);
    g->test_throw_every = get_int("nvn", "test_throw_every", 0);
    g->reaper_on = get_bool("nvn", "reaper", true);

    // Checked before any Vulkan object is made, so deleting the record is enough here. Later
    // failures go through destroy_context.
    if (!device->timeline_semaphore) {
        log_message(LOG_ERROR, "nvn.gpu", "the GPU has no timeline semaphores: the NVN back end cannot run");
        delete g;
        return false;
    }
    VkSemaphoreTypeCreateInfo type =
        gfx::vk_struct<VkSemaphoreTypeCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO);
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo sci =
        gfx::vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type);
    if (gfx::vk_entry_points.vkCreateSemaphore(device->device, &sci, nullptr, &g->timeline) != VK_SUCCESS) {
        // The handle is cleared after the failure so that destroy_context does not try to destroy
        // it.
        g->timeline = VK_NULL_HANDLE;
        destroy_context(g);
        return false;
    }
    gfx::vk_semaphores_gauge().add(1);
    for (uint32_t i = 0; i < kSubmitSlots; ++i) {
        g->slots[i].index = i;
        // destroy_context walks all the slots, so it frees the finished ones and whatever part of
        // this one was made.
        if (!init_submit_slot(*device, g->slots[i])) {
            log_message(LOG_ERROR, "nvn.gpu", "creating a submission slot failed");
            destroy_context(g);
            return false;
        }
    }
    setup_gpu_timing(*g);
    restart_thread_counters(); // the new context counts from zero
    // Published before the hooks and the thread below, since those reach the context through
    // gpu_ctx(). Jobs queued from here on wait in the list until the thread starts.
    g_ctx.store(g, std::memory_order_release);

    // The render thread must be gone before the process ends and the device is shut down.
    static std::once_flag end_step;
    // Registered once per process even if the context comes up again. A tear-down without a
    // context returns at once, so the step does no harm after an earlier one.
    std::call_once(end_step, [] { add_run_end_step(tear_down_gpu_context); });
    set_gpu_wait_hook(wait_frames_ahead);
    set_state_reporter(sync_report);
    gfx::set_device_lost_describer(describe_for_device_lost);
    register_counter_gauges();
    if (g_hooks.came_up) g_hooks.came_up(*device);
    setup_gpu_checkpoints(*g);
    start_cmdq();
    g->thread = std::thread(render_main, g);
    // Waits for the thread to store its id, so that on_render_thread gives the right answer once
    // this returns. After 1000 sleeps it goes on regardless.
    for (int i = 0; i < 1000 && g->render_tid.load(std::memory_order_acquire) == 0; ++i)
        platform::sleep_high_resolution(1000000);
    log_message(LOG_INFO, "nvn.gpu",
                "NVN back end up on %s (%u submission slots, timeline semaphore, host-memory import %s)",
                device->properties.deviceName, kSubmitSlots,
                device->external_memory_host ? "available" : "NOT available");
    return true;
}

// Must not be called on the render thread, which it joins. The order is: release on the render
// thread, stop the thread, wait for the queue to go idle, unpublish, destroy.
void tear_down_gpu_context() {
    std::lock_guard<std::mutex> bring_up_lock(g_bring_up_mutex);
    GpuContext* g = gpu_ctx();
    if (!g) return;
    unregister_counter_gauges();
    // The present repeat's window reference goes before the textures do.
    if (auto release = g_teardown_release.load(std::memory_order_acquire)) release();
    run_on_render_thread([g] {
        // Waits for the last ended serial first, so the GPU is done with the objects that the
        // following steps destroy.
        wait_serial(g->last_ended);
        run_deferred_destroys();
        reaper_drain();
        run_all_destroys(*g);
        if (g_hooks.release) g_hooks.release();
        // A second pass for destroys that the release hook above queued itself.
        run_all_destroys(*g);
        gfx::output::release_scene_upscalers();
        if (g_hooks.release_rest) g_hooks.release_rest();
        // Drained once more before it stops, for what the steps since the first drain may have
        // handed over.
        reaper_drain();
        reaper_stop();
    });
    {
        std::lock_guard<std::mutex> lock(g->queue_mutex);
        // Set under the queue mutex. render_main tests stop under the same mutex before it sleeps,
        // so it cannot miss the wake-up that follows.
        g->stop = true;
    }
    g->queue_cv.notify_all();
    // Returns after the remaining jobs and the last batch flush have run, which is why the command
    // queue worker is stopped only after it.
    g->thread.join();
    stop_cmdq();
    gfx::set_device_lost_describer(nullptr);
    // The final flush in render_main may have submitted work after the wait in the release job, so
    // the queue has to go idle before anything is destroyed.
    bounded_queue_idle(*g, "vkQueueWaitIdle (nvn tear-down)");
    // The upload ring goes with its device: a later device may be made at the same address, and
    // the ring would then be taken for its own with a mapping that is gone.
    if (g_hooks.released) g_hooks.released();
    // The context stays published until its objects are gone, so late callers still see the
    // serials; nothing can queue work any more (the render thread has ended).
    g_ctx.store(nullptr, std::memory_order_release);
    // Added up by hand because gpu_counters() returns zeros once the context is unpublished. It
    // must also be read before destroy_context deletes g.
    const unsigned long long submits =
        g->counters[kCntQueueSubmits].load() + thread_counter_sums()[kCntQueueSubmits];
    destroy_context(g);
    log_message(LOG_INFO, "nvn.gpu",
                "NVN back end down after %llu queue submissions: render queue %lld, deferred destroys %lld",
                submits, (long long)render_queue_gauge().load(), (long long)deferred_destroy_gauge().load());
}

// On failure the slot keeps what was made so far, and the caller frees it through destroy_context.
bool init_submit_slot(gfx::Device& d, SubmitSlot& s) {
    VkCommandPoolCreateInfo pci =
        gfx::vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // Transient marks the buffers as short-lived. Without the flag for resetting single command
    // buffers, they can only be reset together, by resetting the pool.
    pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pci.queueFamilyIndex = d.queue_family;
    if (gfx::vk_entry_points.vkCreateCommandPool(d.device, &pci, nullptr, &s.pool) != VK_SUCCESS) {
        s.pool = VK_NULL_HANDLE;
        return false;
    }
    gfx::vk_command_pools_gauge().add(1);
    VkCommandBufferAllocateInfo ai =
        gfx::vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ai.commandPool = s.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    if (gfx::vk_entry_points.vkAllocateCommandBuffers(d.device, &ai, &s.cmd) != VK_SUCCESS) {
        // The pool's teardown counts one command buffer off; there is none.
        gfx::vk_command_buffers_gauge().add(1);
        return false;
    }
    gfx::vk_command_buffers_gauge().add(1);
    const VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                     VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                     VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    // One upload buffer per slot serves as copy source and as uniform, storage, index and vertex
    // data, hence the wide usage. alloc_buffer returns 0 on success, which becomes true here.
    return gfx::alloc_buffer(d, kUploadBytes, usage, gfx::BUFFER_UPLOAD, s.upload, "nvn upload") == 0;
}

} // namespace zelk::nvn
