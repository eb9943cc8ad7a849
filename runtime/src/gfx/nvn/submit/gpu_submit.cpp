// Submissions on the timeline: serials, the 36 slots, recording on the render thread, the
// batch of ended submissions and its flushes, split submits and the bounded waits.
#include "gfx/nvn/submit/gpu_context_hooks.h"
#include "gfx/nvn/submit/gpu_state.h"
#include "gfx/nvn/submit/replay_state.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/api/cmd_list.h"
#include "gfx/nvn/submit/vk_call_worker.h"
#include "gfx/vulkan/run_time_wait.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_failure.h"
#include "gfx/vulkan/vk_gauges.h"
#include "platform/threads.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <new>

namespace zelk::nvn {
namespace {

// Turns jobs into command buffers on the render thread and completes their serials on one timeline
// semaphore. queue_submit assigns a serial and queues the job; run_submission records it into the
// next slot of a ring and appends that slot to the batch. flush_batch, or the present path in
// frame mode, passes the batch to the queue and signals only its newest serial. Waiters on other
// threads wait first for the flush, then for the timeline. While a pool copy-back is running,
// completed_serial reports the serial before it, so guest memory is up to date when a serial
// counts as done.
std::atomic<uint64_t> g_standby_serial{0};
std::atomic<bool> g_copy_buffer_used{false};
std::atomic<uint64_t> g_held_serial{0};
std::atomic<uint64_t> g_split_submits{0};
std::atomic<uint64_t> g_lost_batches{0};

// One-shot latch between queue_submit and its job. The flag keeps a set() that comes before wait()
// from being lost.
struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    void set() {
        std::lock_guard<std::mutex> l(m);
        done = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [this] { return done; });
    }
};

const gfx::VkEntryPoints& vk() {
    return gfx::vk_entry_points;
}

// The one-time flag holds because a command buffer is begun again only after its pool was reset.
void begin_cmd(VkCommandBuffer cmd) {
    VkCommandBufferBeginInfo bi =
        gfx::vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vk().vkBeginCommandBuffer(cmd, &bi);
}

VkResult queue_submit2(GpuContext& g, const VkSubmitInfo2& info, VkFence fence) {
    // Vulkan requires access to a queue to be serialised by the caller. This is the device's
    // mutex, not the context's queue_mutex, which guards the job queue.
    std::lock_guard<std::mutex> lock(g.device->queue_mutex);
    return vk().vkQueueSubmit2(g.device->queue, 1, &info, fence);
}

// Completes a lost batch's serial so that no waiter hangs. An empty submission that signals it
// keeps the queue's order. When the queue refuses that too, the host signals, but only once
// the queue is idle (bounded): a host signal may not pass a signal still pending there, and
// would make unfinished work look done.
void signal_lost(GpuContext& g, uint64_t value, const char* why) {
    VkSemaphoreSubmitInfo signal =
        gfx::vk_struct<VkSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO);
    signal.semaphore = g.timeline;
    signal.value = value;
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 si = gfx::vk_struct<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
    si.signalSemaphoreInfoCount = 1;
    si.pSignalSemaphoreInfos = &signal;
    if (queue_submit2(g, si, VK_NULL_HANDLE) != VK_SUCCESS) {
        bounded_queue_idle(g, "vkQueueWaitIdle (nvn lost batch)");
        VkSemaphoreSignalInfo hs =
            gfx::vk_struct<VkSemaphoreSignalInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO);
        hs.semaphore = g.timeline;
        hs.value = value;
        VkResult r = vk().vkSignalSemaphore(g.device->device, &hs);
        if (r != VK_SUCCESS) ZELK_VK_FAILED(r, "vkSignalSemaphore (nvn)");
    }
    const uint64_t lost = g_lost_batches.fetch_add(1, std::memory_order_relaxed) + 1;
    log_message(LOG_ERROR, "nvn.gpu",
                "%s: the commands up to serial %llu are lost (%llu lost so far); the timeline is signalled "
                "so no waiter hangs",
                why, (unsigned long long)value, (unsigned long long)lost);
}

// The GPU must be done with the slot: a pool may not be reset while one of its command buffers is
// pending, and the extra buffers are freed here at once.
void reset_slot(GpuContext& g, SubmitSlot& s) {
    VkDevice dev = g.device->device;
    vk().vkResetCommandPool(dev, s.pool, 0);
    s.wait_semaphore = VK_NULL_HANDLE;
    s.wait_value = 0;
    // Buffers that splits left behind were reset together with the pool, so later splits can take
    // them again instead of allocating.
    s.free_cmds.insert(s.free_cmds.end(), s.used_cmds.begin(), s.used_cmds.end());
    s.used_cmds.clear();
    for (VkDescriptorPool p : s.descriptor_pools)
        vk().vkResetDescriptorPool(dev, p, 0);
    gfx::vk_descriptor_sets_gauge().sub(static_cast<int64_t>(s.descriptor_sets));
    s.descriptor_sets = 0;
    s.descriptor_pool_index = 0;
    s.upload_offset = 0;
    for (gfx::Buffer& b : s.extra_buffers)
        gfx::free_buffer(*g.device, b);
    s.extra_buffers.clear();
}

// Test aid: with test_throw_every at 3, the 3rd, 6th and 9th calls throw; 0 or less turns it off.
void maybe_test_throw(GpuContext& g, std::atomic<uint64_t>& counter) {
    if (g.test_throw_every <= 0) return;
    const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % static_cast<uint64_t>(g.test_throw_every) == 0) throw std::bad_alloc();
}

// GPU writes into pool copy buffers go back into guest memory once the submission is done.
void copy_back_pool_buffers() {
    if (auto copy_back = gpu_context_hooks().copy_back) copy_back();
}

// A given serial comes from a queued job; 0 means the render thread submits directly and a serial
// is picked here. Returns the serial to wait for.
uint64_t run_submission(GpuContext& g, const SubmitJob& job, uint64_t given) {
    const uint64_t start = now_ns();
    SubmitSlot& slot = g.slots[g.next_slot];
    g.next_slot = (g.next_slot + 1) % kSubmitSlots;
    // The ring has 36 slots, so the 37th submission gets the first slot again and must wait for
    // its old work. If that work still sits in the batch, wait_serial flushes it first; serial 0
    // returns at once.
    wait_serial(slot.serial);
    // Read before the new recording writes its own timestamps into the slot.
    read_slot_timings(g, slot);
    run_deferred_destroys();
    reset_slot(g, slot);

    uint64_t serial = given;
    bool signals = true;
    if (!serial) {
        std::lock_guard<std::mutex> lock(g.queue_mutex);
        // Equality means that no queued or recording job holds a serial that has not ended. With
        // both at 7 this submission takes 8; with 8 and 9 already handed out it runs unsignalled.
        // The lock keeps queue_submit from taking a serial between the check and the increment.
        if (g.last_assigned.load(std::memory_order_acquire) == g.last_ended) {
            serial = g.last_assigned.fetch_add(1, std::memory_order_acq_rel) + 1;
        } else {
            // Queued jobs of other threads hold the next serials: taking one here would
            // complete the timeline out of order.
            signals = false;
            // Waiting for this older serial is enough for the caller, because the unsignalled path
            // below lets the queue go idle before it returns.
            serial = g.last_ended;
        }
    }
    const GpuContextHooks& hooks = gpu_context_hooks();
    if (hooks.submission_begins) hooks.submission_begins();
    g_copy_buffer_used.store(false, std::memory_order_release); // the pool layer sets it while recording
    g.being_recorded = serial;
    Frame f;
    f.cmd = slot.cmd;
    f.serial = serial;
    f.slot = &slot;
    f.signals = signals;
    // The replay's state belongs to the render thread; each of its submissions carries it.
    f.replay = hooks.replay_state ? hooks.replay_state() : nullptr;
    begin_cmd(f.cmd);
    DeferralScope deferral;
    write_start_timestamps(g, f);
    try {
        maybe_test_throw(g, g.submit_throw_counter);
        if (hooks.recording_begins) hooks.recording_begins(f);
        job(f);
        write_end_timestamps(g, f);
    } catch (const std::exception& e) {
        log_message(
            LOG_ERROR, "nvn.gpu",
            "submission %llu: recording threw (%s): its commands are dropped, an empty submission signals it",
            (unsigned long long)serial, e.what());
        // Split parts of this submission may still be running on the GPU, and the pool reset needs
        // them finished.
        if (!slot.used_cmds.empty()) bounded_queue_idle(g, "vkQueueWaitIdle (nvn dropped submission)");
        vk().vkResetCommandPool(g.device->device, slot.pool, 0);
        slot.free_cmds.insert(slot.free_cmds.end(), slot.used_cmds.begin(), slot.used_cmds.end());
        slot.used_cmds.clear();
        // The serial is already handed out, so recording restarts with an empty buffer that takes
        // the normal path; otherwise the timeline would not get a signal for it.
        f.cmd = slot.cmd;
        begin_cmd(f.cmd);
        // The timestamps of a dropped recording may be incomplete, so the slot offers none to the
        // timing code.
        slot.timestamps_written = false;
        slot.pass_count = 0;
        slot.pass_labels.clear();
    }
    deferral.close();
    vk().vkEndCommandBuffer(f.cmd);
    if (!f.transient.empty()) {
        // Stamped with the last assigned serial, so it runs after this submission completed.
        defer_destroy([device = g.device, buffers = std::move(f.transient)]() mutable {
            for (gfx::Buffer& b : buffers)
                gfx::free_buffer(*device, b);
        });
    }
    // Reads and clears the flag in one step; from here on it tells whether this submission needs a
    // copy-back.
    const bool copy_used = g_copy_buffer_used.exchange(false, std::memory_order_acq_rel);

    if (!signals) {
        // Earlier submissions may still sit in the batch; they go to the queue first so that the
        // GPU sees the work in recorded order.
        flush_batch(g);
        VkCommandBufferSubmitInfo cbi =
            gfx::vk_struct<VkCommandBufferSubmitInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO);
        cbi.commandBuffer = f.cmd;
        VkSubmitInfo2 si = gfx::vk_struct<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
        si.commandBufferInfoCount = 1;
        si.pCommandBufferInfos = &cbi;
        // Its recorded work may wait for another queue (a landed async transcode), as the
        // signalled batches do.
        VkSemaphoreSubmitInfo wait =
            gfx::vk_struct<VkSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO);
        if (slot.wait_value) {
            wait.semaphore = slot.wait_semaphore;
            wait.value = slot.wait_value;
            wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
            si.waitSemaphoreInfoCount = 1;
            si.pWaitSemaphoreInfos = &wait;
        }
        VkResult r = queue_submit2(g, si, VK_NULL_HANDLE);
        g.counters[kCntQueueSubmits].fetch_add(1);
        if (r != VK_SUCCESS)
            ZELK_VK_FAILED(r, "vkQueueSubmit2 (nvn unsignalled)");
        else
            bounded_queue_idle(g, "vkQueueWaitIdle (nvn unsignalled)");
        if (copy_used) copy_back_pool_buffers();
        g.being_recorded = 0;
        // No serial stands for this work and the queue has already gone idle, so the next use of
        // the slot has nothing to wait for.
        slot.serial = 0;
    } else {
        slot.serial = serial;
        g.last_ended = serial;
        g.last_recorded.store(serial, std::memory_order_release);
        g.being_recorded = 0;
        g.batch.push_back(&slot);
        // The hold is set before the flush. Set later, another thread could see the serial as
        // completed while guest memory still lacks the GPU's writes.
        if (copy_used) g_held_serial.store(serial, std::memory_order_release);
        // With a limit of 1 each submission is flushed by itself. A copy-back forces the flush
        // because the wait follows at once.
        if (g.batch.size() >= g.batch_limit || copy_used) flush_batch(g);
        if (copy_used) {
            // Under the hold completed_serial stays below this serial, so the call does not return
            // early but goes on to the timeline wait, which reads the raw counter.
            wait_serial(serial);
            copy_back_pool_buffers();
            {
                // Clearing the hold under the mutex keeps a waiter that has just checked it from
                // missing the notify.
                std::lock_guard<std::mutex> l(copyback_mutex());
                g_held_serial.store(0, std::memory_order_release);
            }
            copyback_cv().notify_all();
            // Publishes the serial that the hold had kept back.
            completed_serial();
        }
        // In frame mode the batch may grow to 18 submissions, so a serial that some thread is
        // waiting for is flushed as soon as it has been recorded.
        if (g.frame_mode && batch_flush_due(g)) flush_batch(g);
    }
    // This time includes the waits for the slot, for an idle queue and for a copy-back, not just
    // the recording.
    g.counters[kCntSubmitNs].fetch_add(now_ns() - start, std::memory_order_relaxed);
    return serial;
}

} // namespace

std::atomic<uint64_t>& held_serial() {
    return g_held_serial;
}
std::mutex& copyback_mutex() {
    static std::mutex m;
    return m;
}
std::condition_variable& copyback_cv() {
    static std::condition_variable cv;
    return cv;
}
void set_copy_buffer_used() {
    g_copy_buffer_used.store(true, std::memory_order_release);
}
uint64_t split_submits() {
    return g_split_submits.load(std::memory_order_relaxed);
}

uint64_t gpu_wait_limit_ns() {
    int64_t ms = get_int("gfx", "gpu_wait_timeout_ms", 20000);
    // Smaller settings, also 0 and negative ones, are raised to 100 ms, so a wait cannot be taken
    // for a lost device right away: 50 gives 100000000 ns.
    if (ms < 100) ms = 100;
    return static_cast<uint64_t>(ms) * 1000000ull;
}

VkResult timeline_wait_until(GpuContext& g, uint64_t serial, uint64_t deadline_ns) {
    constexpr uint64_t kSlice = 2000000ull;
    // A failed read or UINT64_MAX does not count as reached; taking UINT64_MAX as a value would
    // make each serial look completed.
    auto reached = [&] {
        uint64_t v = 0;
        return vk().vkGetSemaphoreCounterValue(g.device->device, g.timeline, &v) == VK_SUCCESS &&
               v != UINT64_MAX && v >= serial;
    };
    std::unique_lock<std::mutex> l(g.wait_mutex);
    for (;;) {
        if (reached()) return VK_SUCCESS;
        const uint64_t now = now_ns();
        if (deadline_ns != UINT64_MAX && now >= deadline_ns) return VK_TIMEOUT;
        // Slices last 2 ms or whatever is left: with 0.5 ms to the deadline the slice is 0.5 ms.
        const uint64_t slice = deadline_ns == UINT64_MAX ? kSlice : std::min(kSlice, deadline_ns - now);
        if (g.waiter_active) {
            // Another thread is in the driver. This one sleeps for a slice at most and then checks
            // the counter itself, since the other may be waiting for a different serial.
            g.wait_cv.wait_for(l, std::chrono::nanoseconds(slice));
            continue;
        }
        // Concurrent driver waits on one timeline upset the validation layer's tracking; one
        // waiter at a time is enough, as every waiter rechecks the value after each slice.
        g.waiter_active = true;
        // Unlocked during the wait so that other threads can get in and take the polling branch.
        l.unlock();
        VkSemaphoreWaitInfo wi = gfx::vk_struct<VkSemaphoreWaitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO);
        wi.semaphoreCount = 1;
        wi.pSemaphores = &g.timeline;
        wi.pValues = &serial;
        VkResult r;
        if (g.device->validation) {
            // This validation layer loses its own timeline state when a host wait overlaps a
            // submission from another thread (it then reports a "state-timeout" fault of its
            // own); under it the waiter reads the counter instead, in growing steps.
            r = VK_TIMEOUT;
            // The steps in ns start at 20000 and double up to 500000: 20, 40, 80, 160, 320, 500,
            // 500 and a last 380 µs fill a 2 ms slice.
            for (uint64_t step = 20000, waited = 0; waited < slice;
                 waited += step, step = std::min<uint64_t>(step * 2, 500000)) {
                if (reached()) {
                    r = VK_SUCCESS;
                    break;
                }
                platform::sleep_high_resolution(std::min(step, slice - waited));
            }
        } else {
            r = vk().vkWaitSemaphores(g.device->device, &wi, slice);
        }
        l.lock();
        g.waiter_active = false;
        // Wakes the pollers so that one of them can take over the driver wait before its slice
        // ends.
        g.wait_cv.notify_all();
        // A time-out only ends the slice and the loop checks again; success and errors go to the
        // caller.
        if (r != VK_TIMEOUT) return r;
    }
}

bool bounded_timeline_wait(GpuContext& g, uint64_t serial, const char* call) {
    const VkResult r = gfx::wait_in_run_time(gpu_wait_limit_ns(), [&](uint64_t slice) {
        return timeline_wait_until(g, serial, now_ns() + slice);
    });
    if (r == VK_SUCCESS) return true;
    if (r == VK_TIMEOUT)
        log_message(
            LOG_ERROR, "nvn.gpu",
            "%s: serial %llu did not complete within [gfx] gpu_wait_timeout_ms: treating it as a lost device",
            call, (unsigned long long)serial);
    else
        log_message(LOG_ERROR, "nvn.gpu", "vkWaitSemaphores failed (%d)", r);
    // A time-out is recorded as a lost device, any other failure under its own code.
    gfx::note_vk_failure(r == VK_TIMEOUT ? VK_ERROR_DEVICE_LOST : r, call, __FILE__, __LINE__);
    gfx::report_device_lost(call, gfx::presented_frames());
}

void bounded_queue_idle(GpuContext& g, const char* call) {
    VkDevice dev = g.device->device;
    // The fence is made at the first use and kept. As there is only one, only one thread at a time
    // may be in this function.
    if (!g.idle_fence) {
        VkFenceCreateInfo fi = gfx::vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
        if (vk().vkCreateFence(dev, &fi, nullptr, &g.idle_fence) != VK_SUCCESS) return;
        gfx::vk_fences_gauge().add(1);
    }
    VkResult r;
    {
        // A fence signal covers every earlier submission of the queue: the same as the queue
        // going idle, with a time limit.
        std::lock_guard<std::mutex> lock(g.device->queue_mutex);
        // Submits no work, only the fence. The lock covers the submission but not the wait, so
        // other users of the queue are not held up.
        r = vk().vkQueueSubmit2(g.device->queue, 0, nullptr, g.idle_fence);
    }
    if (r == VK_SUCCESS)
        r = gfx::wait_in_run_time(gpu_wait_limit_ns(), [&](uint64_t slice) {
            return vk().vkWaitForFences(dev, 1, &g.idle_fence, VK_TRUE, slice);
        });
    if (r == VK_SUCCESS) {
        // An unsignalled fence is needed for the next call.
        vk().vkResetFences(dev, 1, &g.idle_fence);
        return;
    }
    log_message(LOG_ERROR, "nvn.gpu", "%s: the queue did not go idle (%d): treating it as a lost device",
                call, r);
    gfx::note_vk_failure(r == VK_TIMEOUT ? VK_ERROR_DEVICE_LOST : r, call, __FILE__, __LINE__);
    gfx::report_device_lost(call, gfx::presented_frames());
}

uint64_t submit(std::vector<Ref<CmdList>>& lists) {
    GpuContext* g = gpu_ctx();
    // Without a back end nothing is replayed, but callers still get rising serials.
    if (!g) return g_standby_serial.fetch_add(1, std::memory_order_acq_rel) + 1;
    // The job keeps its references until it is destroyed after it ran.
    std::vector<Ref<CmdList>> copy = lists;
    // std::function needs a copyable callable. Through the shared pointer a copy of the job shares
    // one list instead of taking new references to each command list.
    auto held = std::make_shared<std::vector<Ref<CmdList>>>(std::move(copy));
    // With async_submit off the caller blocks until its lists are recorded, not until the GPU has
    // finished them.
    return queue_submit(
        [held](Frame& f) {
            if (auto replay_lists = gpu_context_hooks().replay_lists) replay_lists(f, *held);
        },
        !g->async_submit, false);
}

// sync makes the caller wait until the job has run; wait makes the job itself wait for the GPU.
// Only both together mean that the work is finished when a call from another thread returns.
uint64_t queue_submit(SubmitJob job, bool sync, bool wait) {
    GpuContext* g = gpu_ctx();
    if (!g) return 0;
    // The render thread records at once. If it queued the job and waited, it would wait for
    // itself.
    if (on_render_thread()) {
        const uint64_t serial = run_submission(*g, job, 0);
        if (wait) {
            wait_serial(serial);
            run_deferred_destroys();
        }
        return serial;
    }
    std::shared_ptr<Done> done = sync ? std::make_shared<Done>() : nullptr;
    uint64_t serial;
    {
        std::lock_guard<std::mutex> lock(g->queue_mutex);
        // The serial is taken and the job queued under one lock, so the queue order matches the
        // serial order. Otherwise serial 8 could be recorded before 7 and the timeline would have
        // to go backwards.
        serial = g->last_assigned.fetch_add(1, std::memory_order_acq_rel) + 1;
        g->jobs.emplace_back([g, job = std::move(job), serial, done, wait] {
            // Sets the latch on every way out of the job, also by an exception, so that a
            // synchronous caller does not hang.
            struct Release {
                Done* d;
                ~Release() {
                    if (d) d->set();
                }
            } release{done.get()};
            run_submission(*g, job, serial);
            if (wait) {
                wait_serial(serial);
                run_deferred_destroys();
            }
        });
        render_queue_gauge().add(1);
    }
    g->queue_cv.notify_one();
    if (done) done->wait();
    return serial;
}

uint64_t submit_and_wait(const SubmitJob& job) {
    return queue_submit(job, true, true);
}

uint64_t last_assigned_serial() {
    GpuContext* g = gpu_ctx();
    return g ? g->last_assigned.load(std::memory_order_acquire)
             : g_standby_serial.load(std::memory_order_acquire);
}

uint64_t last_flushed_serial() {
    GpuContext* g = gpu_ctx();
    return g ? g->last_flushed_atomic.load(std::memory_order_acquire) : 0;
}

uint64_t completed_serial() {
    GpuContext* g = gpu_ctx();
    if (!g) return 0;
    uint64_t v = 0;
    // An unreadable counter counts as 0, which leaves the stored value below as the answer.
    if (vk().vkGetSemaphoreCounterValue(g->device->device, g->timeline, &v) != VK_SUCCESS || v == UINT64_MAX)
        v = 0;
    const uint64_t held = g_held_serial.load(std::memory_order_acquire);
    // With serial 12 held and the timeline at 12, this reports 11.
    if (held && v >= held) v = held - 1;
    uint64_t cur = g->completed.load(std::memory_order_acquire);
    // Only ever raises the stored value: if another thread has already stored 10, a reading of 9
    // changes nothing.
    while (v > cur && !g->completed.compare_exchange_weak(cur, v, std::memory_order_acq_rel)) {
    }
    return g->completed.load(std::memory_order_acquire);
}

uint64_t completed_serial_or_zero() {
    return completed_serial();
}

bool wait_serial(uint64_t serial) {
    GpuContext* g = gpu_ctx();
    if (!g || serial == 0 || completed_serial() >= serial) return true;
    // The batch belongs to the render thread, so no other thread would flush it during this wait.
    // The serial must already be recorded, because a job still in the queue cannot run while its
    // thread blocks here.
    if (on_render_thread()) {
        if (serial > g->last_flushed) flush_batch(*g);
    } else {
        want_serial(serial, false); // in frame mode the batch may hold it
        if (gfx::wait_in_run_time(gpu_wait_limit_ns(), [&](uint64_t slice) {
                return wait_flushed(*g, serial, now_ns() + slice) ? VK_SUCCESS : VK_TIMEOUT;
            }) != VK_SUCCESS) {
            log_message(LOG_ERROR, "nvn.gpu",
                        "serial %llu did not reach the GPU within [gfx] gpu_wait_timeout_ms: treating it as "
                        "a lost device",
                        (unsigned long long)serial);
            gfx::note_vk_failure(VK_ERROR_DEVICE_LOST, "vkWaitSemaphores (nvn blocking)", __FILE__, __LINE__);
            gfx::report_device_lost("vkWaitSemaphores (nvn blocking)", gfx::presented_frames());
        }
    }
    const bool ok = bounded_timeline_wait(*g, serial, "vkWaitSemaphores (nvn blocking)");
    // Brings the stored value up to date for readers of the completed serial.
    completed_serial();
    return ok;
}

void finish() {
    GpuContext* g = gpu_ctx();
    if (!g) return;
    run_on_render_thread([g] {
        // last_ended is read inside the job, on the thread that writes it, not at the time of the
        // call.
        wait_serial(g->last_ended);
        run_deferred_destroys();
    });
}

// An empty text means auto, which becomes "frame" under Wine and 1 elsewhere. Numbers are clamped
// to 1 to 18: "4" gives 4, "40" gives 18, and "-3" or text without a leading number gives 1.
BatchSettings parse_submit_batch(const std::string& text, bool under_wine) {
    BatchSettings b;
    std::string value = text.empty() ? "auto" : text;
    if (value == "auto") {
        b.note = under_wine ? "auto, Wine" : "auto, not Wine";
        value = under_wine ? "frame" : "1";
    } else {
        b.note = value;
    }
    if (value == "frame") {
        b.frame_mode = true;
        b.limit = kMaxBatch;
        b.shown = "frame";
        return b;
    }
    const long n = std::strtol(value.c_str(), nullptr, 10);
    b.limit = n < 2 ? 1 : n > static_cast<long>(kMaxBatch) ? kMaxBatch : static_cast<uint32_t>(n);
    b.shown = std::to_string(b.limit);
    return b;
}

bool batch_flush_due(GpuContext& g) {
    const uint64_t wanted = g.wanted.load(std::memory_order_acquire);
    // With serials 5 to 7 in the batch and 4 flushed, a wanted 6 is due. A wanted 9 is not, since
    // it has yet to be recorded; run_submission asks again after each signalled submission.
    return !g.batch.empty() && g.last_flushed < wanted && g.batch.back()->serial >= wanted;
}

void want_serial(uint64_t serial, bool force) {
    GpuContext* g = gpu_ctx();
    if (!g || !g->frame_mode || g->last_flushed_atomic.load(std::memory_order_acquire) >= serial) return;
    uint64_t cur = g->wanted.load(std::memory_order_acquire);
    bool raised = false;
    // Raises the wanted serial and never lowers it. A failed exchange reloads cur, so the loop
    // ends when another thread has asked for as much or more.
    while (cur < serial) {
        if (g->wanted.compare_exchange_weak(cur, serial, std::memory_order_acq_rel)) {
            raised = true;
            break;
        }
    }
    if (raised || force) {
        // Notifying under the queue mutex keeps the wake-up from falling between the render
        // thread's check and its sleep. force repeats it when the wanted serial was already high
        // enough.
        std::lock_guard<std::mutex> lock(g->queue_mutex);
        g->queue_cv.notify_one();
    }
}

namespace {
void note_flushed(GpuContext& g, uint64_t value) {
    g.last_flushed = value;
    {
        // The store is made under the mutex so that a waiter in wait_flushed cannot check the old
        // value and then sleep through the notify.
        std::lock_guard<std::mutex> l(g.flushed_mutex);
        g.last_flushed_atomic.store(value, std::memory_order_seq_cst);
    }
    g.flushed_cv.notify_all();
}
} // namespace

bool wait_flushed(GpuContext& g, uint64_t serial, uint64_t deadline_ns) {
    if (g.last_flushed_atomic.load(std::memory_order_acquire) >= serial) return true;
    std::unique_lock<std::mutex> l(g.flushed_mutex);
    for (;;) {
        if (g.last_flushed_atomic.load(std::memory_order_acquire) >= serial) return true;
        const uint64_t now = now_ns();
        // Returning here also keeps the subtraction below from wrapping around.
        if (now >= deadline_ns) return false;
        // Slices of at most 50 ms: in frame mode the serial is announced again after each.
        const uint64_t slice = std::min<uint64_t>(deadline_ns - now, 50000000ull);
        if (!g.flushed_cv.wait_for(l, std::chrono::nanoseconds(slice), [&] {
                return g.last_flushed_atomic.load(std::memory_order_acquire) >= serial;
            })) {
            // want_serial takes the queue mutex, so this one is released first and the two are not
            // nested.
            l.unlock();
            want_serial(serial, true);
            l.lock();
        }
    }
}

// Sends the whole batch as one submission that signals only its last serial: for serials 5, 6 and
// 7 the timeline jumps to 7, which completes all three.
void flush_batch(GpuContext& g) {
    if (g.batch.empty()) return;
    std::vector<VkCommandBufferSubmitInfo> cmds;
    cmds.reserve(g.batch.size());
    SubmitSlot* waiter = nullptr;
    for (SubmitSlot* s : g.batch) {
        VkCommandBufferSubmitInfo c =
            gfx::vk_struct<VkCommandBufferSubmitInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO);
        c.commandBuffer = s->cmd;
        cmds.push_back(c);
        // One wait for the largest value covers the smaller ones, provided that the slots of a
        // batch wait on the same semaphore.
        if (s->wait_value && (!waiter || s->wait_value > waiter->wait_value)) waiter = s;
    }
    const uint64_t value = g.batch.back()->serial;
    VkSemaphoreSubmitInfo signal =
        gfx::vk_struct<VkSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO);
    signal.semaphore = g.timeline;
    signal.value = value;
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSemaphoreSubmitInfo wait =
        gfx::vk_struct<VkSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO);
    VkSubmitInfo2 si = gfx::vk_struct<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
    if (waiter) {
        wait.semaphore = waiter->wait_semaphore;
        wait.value = waiter->wait_value;
        wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        si.waitSemaphoreInfoCount = 1;
        si.pWaitSemaphoreInfos = &wait;
    }
    si.commandBufferInfoCount = static_cast<uint32_t>(cmds.size());
    si.pCommandBufferInfos = cmds.data();
    si.signalSemaphoreInfoCount = 1;
    si.pSignalSemaphoreInfos = &signal;
    VkResult r = queue_submit2(g, si, VK_NULL_HANDLE);
    if (r != VK_SUCCESS) {
        ZELK_VK_FAILED(r, "vkQueueSubmit2 (nvn batch)");
        log_message(LOG_ERROR, "nvn.gpu", "vkQueueSubmit2 failed (%d): the device is lost or out of memory",
                    r);
        signal_lost(g, value, "vkQueueSubmit2 (nvn batch)");
    }
    // Also done after a failed submission: signal_lost has dealt with the timeline by then, and
    // threads in wait_flushed must get past their first wait.
    note_flushed(g, value);
    g.batch.clear();
    g.counters[kCntQueueSubmits].fetch_add(1, std::memory_order_seq_cst);
}

// True means that the caller has to submit these command buffers itself, with the given wait and
// signal, and then call mark_batch_submitted; the batch stays in place until then. False means
// that the batch is already flushed and there is at most a timeline value to wait for.
bool present_batch_info(PresentBatch& out) {
    GpuContext* g = gpu_ctx();
    if (!g) return false;
    out = PresentBatch{};
    if (g->frame_mode && !g->batch.empty()) {
        for (SubmitSlot* s : g->batch) {
            out.cmds.push_back(s->cmd);
            if (s->wait_value > out.wait_value) {
                out.wait_value = s->wait_value;
                out.wait_semaphore = s->wait_semaphore;
            }
        }
        out.signal_semaphore = g->timeline;
        out.signal_value = g->batch.back()->serial;
        return true;
    }
    flush_batch(*g);
    // Read once per process, so a later change of the setting has no effect.
    static const bool present_wait = get_bool("nvn", "present_wait", true);
    if (present_wait && g->last_flushed) {
        out.wait_semaphore = g->timeline;
        out.wait_value = g->last_flushed;
    }
    return false;
}

// Second half of present_batch_info; serial is the signal value it gave out. When the submission
// failed, the timeline is still brought to that value.
void mark_batch_submitted(uint64_t serial, bool submitted) {
    GpuContext* g = gpu_ctx();
    if (!g) return;
    if (!submitted) signal_lost(*g, serial, "the present's submission");
    note_flushed(*g, serial);
    g->batch.clear();
    g->counters[kCntQueueSubmits].fetch_add(1, std::memory_order_seq_cst);
}

bool Frame::submit_split() {
    // A split needs a signalled submission on the render thread, without batching, that still
    // records into its slot's own buffer and has used no pool copy buffer.
    GpuContext* g = gpu_ctx();
    if (!g || !signals || !slot || g->frame_mode || g->batch_limit >= 2 ||
        g_copy_buffer_used.load(std::memory_order_acquire) || !on_render_thread() || cmd != slot->cmd)
        return false;
    // The new buffer is obtained before the current one is ended, so a failed allocation leaves
    // the recording as it was.
    VkCommandBuffer fresh = VK_NULL_HANDLE;
    if (!slot->free_cmds.empty()) {
        fresh = slot->free_cmds.back();
        slot->free_cmds.pop_back();
    } else {
        VkCommandBufferAllocateInfo ai =
            gfx::vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
        ai.commandPool = slot->pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        if (vk().vkAllocateCommandBuffers(g->device->device, &ai, &fresh) != VK_SUCCESS) return false;
        gfx::vk_command_buffers_gauge().add(1);
    }
    // Work recorded earlier has to reach the queue before this part does.
    flush_batch(*g);
    // Each slot owns 32 queries and the split pairs start at query 2. The limit of 15 pairs makes
    // 30 and 31 the last ones used; the first split of slot 2 writes queries 66 and 67.
    const bool timed = g->timestamps && slot->timestamps_written && slot->timestamp_pairs < 15;
    if (timed)
        vk().vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, g->timestamps,
                                  slot->index * 32 + 2 + 2 * slot->timestamp_pairs);
    if (vk().vkEndCommandBuffer(cmd) != VK_SUCCESS) {
        slot->free_cmds.push_back(fresh);
        return false;
    }
    VkCommandBufferSubmitInfo cbi =
        gfx::vk_struct<VkCommandBufferSubmitInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO);
    cbi.commandBuffer = cmd;
    VkSemaphoreSubmitInfo w = gfx::vk_struct<VkSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO);
    VkSubmitInfo2 si = gfx::vk_struct<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    if (slot->wait_value) {
        w.semaphore = slot->wait_semaphore;
        w.value = slot->wait_value;
        w.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        si.waitSemaphoreInfoCount = 1;
        si.pWaitSemaphoreInfos = &w;
    }
    // Nothing is signalled here. The signal of the slot's last part comes later on the same queue
    // and covers this part too.
    VkResult r = queue_submit2(*g, si, VK_NULL_HANDLE);
    if (r != VK_SUCCESS) {
        ZELK_VK_FAILED(r, "vkQueueSubmit2 (nvn split)");
        log_message(LOG_ERROR, "nvn.gpu", "vkQueueSubmit2 of a split submission failed (%d)", r);
    }
    // The submitted buffer may still be running, so it is set aside until the slot is reset.
    slot->used_cmds.push_back(cmd);
    begin_cmd(fresh);
    if (timed) {
        vk().vkCmdWriteTimestamp2(fresh, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, g->timestamps,
                                  slot->index * 32 + 3 + 2 * slot->timestamp_pairs);
        ++slot->timestamp_pairs;
    }
    // The slot and the frame must name the same buffer: flush_batch submits the slot's, the job
    // records into the frame's. A recorder has to read cmd again after a split and bind its state
    // anew, as a command buffer inherits none.
    slot->cmd = fresh;
    cmd = fresh;
    g->counters[kCntQueueSubmits].fetch_add(1);
    g_split_submits.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void Frame::wait_semaphore(VkSemaphore semaphore, uint64_t value) {
    if (!value || !semaphore || !slot) return;
    // Only the largest value is kept, with its semaphore: requests for 3, 9 and 5 leave 9.
    if (value > slot->wait_value) {
        slot->wait_semaphore = semaphore;
        slot->wait_value = value;
    }
}

uint64_t replay_clock_ns() {
    // Set once, even when several threads make the first call together. The added second keeps the
    // result from ever being 0.
    static const uint64_t start = now_ns();
    return now_ns() - start + 1000000000ull;
}

} // namespace zelk::nvn
