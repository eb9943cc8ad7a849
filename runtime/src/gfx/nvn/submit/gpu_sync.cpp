// Fence waits on the timeline, the frame-ahead wait of the latency layer, the statistics of why
// the game had to wait and the one-line synchronisation report of failure records.
#include "gfx/nvn/submit/gpu_state.h"

#include "core/log.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_failure.h"

#include <chrono>
#include <cstdio>

namespace zelk::nvn {
namespace {

// Ring of the last serials assigned at the four newest presents. Present number n, counted from 0,
// sits in slot n % 4, so present 4 overwrites present 0.
std::array<std::atomic<uint64_t>, 4> g_present_serials{};
// Last value read_timeline obtained, kept so that sync_report still has a number to print when the
// semaphore cannot be read.
uint64_t g_last_timeline = 0;
std::atomic<uint64_t> g_present_count{0};

// latest_*, begun, ended and waiting are running values for sync_wait_facts and are not reset
// here. The behind_*, gpu_* and age_* sums cover one report window, and report_if_due drains them.
struct WaitStats {
    std::atomic<uint64_t> latest_serial{0}, latest_timeout{0}, begun{0}, ended{0};
    std::atomic<int32_t> waiting{0};
    std::atomic<uint64_t> behind_n{0}, behind_us{0}, gpu_n{0}, gpu_us{0}, behind_sum{0};
    std::array<std::atomic<uint64_t>, 4> age_n{}, age_us{};
    std::atomic<uint64_t> window_start_ms{0};
} g_stats;

uint64_t steady_ms() {
    return now_ns() / 1000000ull;
}

// The serial first has to reach the queue (in frame mode the batch may hold it: the flush
// wait re-announces it every 50 ms), then the GPU has to finish it.
VkResult wait_on_timeline(GpuContext& g, uint64_t serial, uint64_t timeout_ns, uint64_t start) {
    // UINT64_MAX stays "no limit". Other time-outs are clamped before the addition so that a huge
    // value cannot wrap into a deadline in the past.
    const uint64_t deadline =
        timeout_ns == UINT64_MAX ? UINT64_MAX : start + std::min<uint64_t>(timeout_ns, (1ull << 62) - 1);
    // Other threads wait for the render thread to flush the serial. The render thread cannot wait
    // for itself, so it flushes its own batch when the serial is still in it.
    if (!on_render_thread() && !wait_flushed(g, serial, deadline)) return VK_TIMEOUT;
    if (on_render_thread() && serial > g.last_flushed) flush_batch(g);
    return timeline_wait_until(g, serial, deadline);
}

// 0 means no serial is held. Otherwise only serials below the held one are done: with 12 held, 11
// passes while 12 and 13 keep waiting.
bool copyback_done(uint64_t serial) {
    const uint64_t h = held_serial().load(std::memory_order_acquire);
    return h == 0 || h > serial;
}

void report_if_due() {
    const uint64_t now = steady_ms();
    uint64_t start = g_stats.window_start_ms.load();
    if (start == 0) {
        // The first call only opens the window, as there is no start to measure from yet.
        g_stats.window_start_ms.compare_exchange_strong(start, now);
        return;
    }
    // Several waiting threads may see the window expire together. The exchange succeeds for one of
    // them, which prints and starts the next window.
    if (now - start < 10000 || !g_stats.window_start_ms.compare_exchange_strong(start, now)) return;
    // exchange reads and clears in one step, so a wait added meanwhile counts towards the next
    // report instead of being lost.
    const uint64_t bn = g_stats.behind_n.exchange(0), bu = g_stats.behind_us.exchange(0);
    const uint64_t gn = g_stats.gpu_n.exchange(0), gu = g_stats.gpu_us.exchange(0),
                   bs = g_stats.behind_sum.exchange(0);
    log_message(LOG_INFO, "nvn.gpu",
                "sync waits, last %.1f s: behind the render thread %llu (%.1f ms total, %.2f submissions "
                "behind on average), on the GPU only %llu (%.1f ms total)",
                (now - start) / 1000.0, (unsigned long long)bn, bu / 1000.0, bn ? double(bs) / bn : 0.0,
                (unsigned long long)gn, gu / 1000.0);
    uint64_t an[4], au[4];
    for (int i = 0; i < 4; ++i) {
        an[i] = g_stats.age_n[i].exchange(0);
        au[i] = g_stats.age_us[i].exchange(0);
    }
    log_message(LOG_INFO, "nvn.gpu",
                "sync waits by fence age (presents since it was queued): 0: %llu (%.1f ms), 1: %llu (%.1f "
                "ms), 2: %llu (%.1f ms), 3+: %llu (%.1f ms)",
                (unsigned long long)an[0], au[0] / 1000.0, (unsigned long long)an[1], au[1] / 1000.0,
                (unsigned long long)an[2], au[2] / 1000.0, (unsigned long long)an[3], au[3] / 1000.0);
}

// k = 0 is the newest present. With count 6 and k 1 the slot is (6 - 1 - 1) % 4 = 0, which holds
// present number 4. Callers must keep k below both count and 4, or the slot belongs to another
// present.
uint64_t present_serial_back(uint64_t count, uint64_t k) {
    return g_present_serials[(count - 1 - k) % 4].load();
}

} // namespace

void note_present() {
    const uint64_t n = g_present_count.load(std::memory_order_acquire);
    // The serial is stored before the count is raised, so a reader that acquires the new count
    // finds the slot already filled.
    g_present_serials[n % 4].store(last_assigned_serial(), std::memory_order_release);
    g_present_count.store(n + 1, std::memory_order_release);
    count(kCntPresents);
    count_present(); // the present serial of the texture passes (residency, defragmentation)
}

bool sync_wait(uint64_t serial, uint64_t timeout_ns) {
    GpuContext* g = gpu_ctx();
    if (serial == 0 || !g || g->completed.load(std::memory_order_acquire) >= serial ||
        completed_serial() >= serial)
        return true;
    want_serial(serial, false);
    if (timeout_ns == 0) return false;
    const uint64_t start = now_ns();
    g_stats.latest_serial.store(serial);
    g_stats.latest_timeout.store(timeout_ns);
    // Counts this thread as waiting until the function returns; the destructor undoes it.
    const SyncWaitCount counted;
    const uint64_t queued = g->last_recorded.load(std::memory_order_acquire);
    // The serial has not been recorded yet, so the wait includes render thread work. Waiting for
    // 10 when 7 is recorded adds 3 to behind_sum.
    const bool behind = serial > queued;
    if (behind) g_stats.behind_sum.fetch_add(serial - queued);
    const uint64_t pc = g_present_count.load(std::memory_order_acquire);
    // Finds the newest present whose serial is below the one waited for. With present serials 20,
    // 15, 9 from the newest back, serial 12 gets age 2. Testing pc == k first stops the search
    // before it asks for a present that never happened; 3 stands for three or more.
    int age = 3;
    for (int k = 0; k < 3; ++k)
        if (pc == static_cast<uint64_t>(k) || present_serial_back(pc, k) < serial) {
            age = k;
            break;
        }

    bool ok = false;
    VkResult r = wait_on_timeline(*g, serial, timeout_ns, start);
    if (r == VK_SUCCESS) {
        if (on_render_thread()) {
            ok = true;
        } else {
            // Off the render thread a finished timeline is not enough: the wait also lasts until
            // the serial is no longer held for copyback.
            std::unique_lock<std::mutex> lock(copyback_mutex());
            if (timeout_ns == UINT64_MAX) {
                copyback_cv().wait(lock, [&] { return copyback_done(serial); });
                ok = true;
            } else {
                // Measured from the original start, so time spent on the timeline wait uses up the
                // same time-out.
                const uint64_t limit = start + std::min<uint64_t>(timeout_ns, (1ull << 63) - 1);
                ok = copyback_cv().wait_for(lock,
                                            std::chrono::nanoseconds(limit > now_ns() ? limit - now_ns() : 0),
                                            [&] { return copyback_done(serial); });
            }
        }
    } else if (r != VK_TIMEOUT) {
        ZELK_VK_FAILED(r, "vkWaitSemaphores (nvn timeline)");
    }
    completed_serial();
    // Covers flush, GPU and copyback together. Waits that timed out or failed are included in the
    // statistics too.
    const uint64_t us = (now_ns() - start) / 1000;
    (behind ? g_stats.behind_n : g_stats.gpu_n).fetch_add(1);
    (behind ? g_stats.behind_us : g_stats.gpu_us).fetch_add(us);
    g_stats.age_n[age].fetch_add(1);
    g_stats.age_us[age].fetch_add(us);
    report_if_due();
    return ok;
}

SyncWaitCount::SyncWaitCount() {
    g_stats.waiting.fetch_add(1);
    g_stats.begun.fetch_add(1);
}

SyncWaitCount::~SyncWaitCount() {
    g_stats.waiting.fetch_sub(1);
    g_stats.ended.fetch_add(1);
}

// Returns 0 if the serial was already complete, 1 if it completed during the wait, and 2 on
// time-out or failure.
uint32_t sync_wait_result(uint64_t serial, uint64_t timeout_ns) {
    GpuContext* g = gpu_ctx();
    if (serial == 0 || !g || g->completed.load(std::memory_order_acquire) >= serial ||
        completed_serial() >= serial)
        return 0;
    want_serial(serial, false);
    // A zero time-out only looks: work that finished since the check above was already
    // signalled, not waited for.
    if (timeout_ns == 0) return sync_wait(serial, 0) ? 0 : 2;
    return sync_wait(serial, timeout_ns) ? 1 : 2;
}

// The fields are loaded one by one, so they may not describe the same instant while other threads
// begin or end waits.
SyncWaitFacts sync_wait_facts() {
    SyncWaitFacts f;
    f.waiting = g_stats.waiting.load(std::memory_order_relaxed);
    f.latest_serial = g_stats.latest_serial.load(std::memory_order_relaxed);
    f.latest_timeout = g_stats.latest_timeout.load(std::memory_order_relaxed);
    f.begun = g_stats.begun.load(std::memory_order_relaxed);
    f.done = g_stats.ended.load(std::memory_order_relaxed);
    return f;
}

bool wait_frames_ahead(uint32_t frames, uint64_t timeout_ns) {
    const uint64_t pc = g_present_count.load(std::memory_order_acquire);
    // With no more presents than frames asked for, there is no present that far back to wait on.
    if (!gpu_ctx() || frames >= pc) return true;
    // The ring keeps the last four presents: asking further back waits for the oldest kept.
    const uint64_t k = std::min<uint32_t>(frames, 3);
    // frames = 0 waits for the newest present; with 10 presents, frames = 1 waits for number 8,
    // counted from 0.
    return sync_wait(present_serial_back(pc, k), timeout_ns);
}

// On failure value is left untouched. A counter of UINT64_MAX is treated as unreadable, not as
// progress.
bool read_timeline(uint64_t& value) {
    GpuContext* g = gpu_ctx();
    if (!g || !g->timeline || !g->device) return false;
    uint64_t v = 0;
    if (gfx::vk_entry_points.vkGetSemaphoreCounterValue(g->device->device, g->timeline, &v) != VK_SUCCESS ||
        v == UINT64_MAX)
        return false;
    value = v;
    g_last_timeline = v;
    return true;
}

// Submitted serials the GPU has not finished: last 12 and timeline 9 give 3. An unreadable
// timeline also gives 0, so 0 does not prove the GPU is idle.
uint64_t timeline_lag() {
    uint64_t v = 0;
    if (!read_timeline(v)) return 0;
    const uint64_t last = last_flushed_serial();
    return last > v ? last - v : 0;
}

void sync_report(std::string& out) {
    GpuContext* g = gpu_ctx();
    uint64_t value = 0;
    const bool readable = read_timeline(value);
    if (!readable) value = g_last_timeline;
    const SyncWaitFacts w = sync_wait_facts();
    const GpuCounterValues c = gpu_counters();
    const char* busy = "";
    size_t queued = 0;
    if (g) {
        // Only tries the lock, so the report does not stall behind a thread holding the queue; it
        // then prints "(busy)" with a count of 0.
        std::unique_lock<std::mutex> lock(g->queue_mutex, std::try_to_lock);
        if (lock.owns_lock())
            queued = g->jobs.size();
        else
            busy = "(busy) ";
    }
    char text[401];
    std::snprintf(text, sizeof text,
                  "NVN back end: last submitted serial %llu, timeline value %llu%s, %d game thread(s) in a "
                  "sync wait (latest "
                  "wait: serial %llu, timeout %llu ns), sync waits begun %llu done %llu, submits %llu, "
                  "presents %llu, render "
                  "queue %s%zu\n",
                  (unsigned long long)last_flushed_serial(), (unsigned long long)value,
                  readable ? "" : " (unreadable, the last value read)", w.waiting,
                  (unsigned long long)w.latest_serial, (unsigned long long)w.latest_timeout,
                  (unsigned long long)w.begun, (unsigned long long)w.done,
                  (unsigned long long)c[kCntQueueSubmits], (unsigned long long)c[kCntPresents], busy, queued);
    out += text;
}

} // namespace zelk::nvn
