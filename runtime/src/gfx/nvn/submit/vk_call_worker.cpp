// The worker "nvn-rec": its mode, start and stop, the deferral scope of a submission and the
// statistics line.
#include "gfx/nvn/submit/vk_call_worker.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/vulkan/vk_api.h"
#include "kernel/host_sched_policy.h"
#include "kernel/kthread.h"
#include "platform/cpu_topology.h"
#include "platform/thread_info.h"
#include "platform/thread_sched.h"

#include <bit>
#include <new>
#include <thread>

namespace zelk::nvn {

// Runs the thread that executes recorded Vulkan calls and decides when the render thread may
// record them. start_cmdq picks the mode from the configuration, makes the ring once, installs the
// wrappers and starts the worker; only then is g_started set, which DeferralScope needs before it
// turns this flag on. While the flag is on, the wrappers fill the ring through cmdq_alloc and
// cmdq_commit; closing the scope drains it, turns the flag off and counts the submission.
// stop_cmdq joins the worker but keeps the queue for a later start.
thread_local bool t_defer_vk_calls = false;

namespace {

constexpr uint64_t kStatsWindowNs = 10000000000ull;

// One per process, made at the first successful start and never freed.
struct CmdQueue {
    CmdRing ring;
    std::thread worker;
};
CmdQueue* g_queue = nullptr;
bool g_started = false;
int g_mode = 1;
uint64_t g_submissions = 0;
uint64_t g_window_start = 0;

struct PriorityName {
    const char* name;
    int level;
};
constexpr PriorityName kPriorities[] = {
    {"above", 1},
    {"above_normal", 1},
    {"highest", 2},
    {"time_critical", 15},
};

// A name outside kPriorities, such as the default "normal", leaves the thread's priority as it is.
void set_worker_priority() {
    const std::string p = to_lower_ascii(get_string("sched", "render_priority", "normal"));
    for (const PriorityName& e : kPriorities)
        if (p == e.name) {
            platform::set_thread_priority(platform::current_thread_id(), e.level);
            return;
        }
}

void worker_main(CmdRing* ring) {
    kernel::set_current_thread_name("nvn-rec");
    kernel::register_host_thread("nvn-rec", nullptr, 0);
    set_worker_priority();
    ring->worker_loop();
    kernel::unregister_host_thread();
}

// Called after the drain that ends a submission. The first call only opens a window; the window
// closes with the first submission that ends at least 10 s later, so the rates divide by its real
// length: 1,200,000 records in 12 s print as 100000 records/s.
void stats_step() {
    const uint64_t t = now_ns();
    if (!g_window_start) {
        g_window_start = t;
        return;
    }
    if (t - g_window_start < kStatsWindowNs) return;
    const double s = double(t - g_window_start) / 1e9;
    CmdqCounters& c = g_queue->ring.counters();
    const uint64_t busy = g_queue->ring.take_busy_ns();
    log_message(
        LOG_INFO, "nvn.cmdq",
        "deferred recording: %.1f s, %llu submissions: %.0f records/s (%.1f MB/s), %llu waits for the worker "
        "(%.2f ms/s waited), worker busy %.1f ms/s, %llu ring-full waits, %llu calls run directly (unknown "
        "pNext)",
        s, (unsigned long long)g_submissions, double(c.records) / s, double(c.bytes) / s / 1048576.0,
        (unsigned long long)c.drain_waits, double(c.drain_wait_ns) / 1e6 / s, double(busy) / 1e6 / s,
        (unsigned long long)c.full_waits, (unsigned long long)c.direct_calls);
    c = CmdqCounters{};
    g_submissions = 0;
    g_window_start = t;
}

} // namespace

// A forced mode leaves auto_line alone, so start_cmdq logs the choice only when the core count
// made it: 6 cores give 2, 5 give 1.
int replay_threads_choice(const std::string& text, int physical_cores, std::string* auto_line) {
    const std::string v = to_lower_ascii(text);
    if (v == "1") return 1;
    if (v == "2") return 2;
    const bool on = physical_cores >= 6;
    if (auto_line) {
        char line[200];
        std::snprintf(line, sizeof line, "[nvn] replay_threads = auto: %d physical cores, so %s",
                      physical_cores,
                      on ? "the recording worker is on"
                         : "recording stays on the render thread (set 2 to try the worker)");
        *auto_line = line;
    }
    return on ? 2 : 1;
}

uint32_t replay_batch_limit(int64_t value) {
    if (value < 2) return 1;
    if (value > 256) return 256;
    return static_cast<uint32_t>(value);
}

int physical_core_count() {
    // Under a CPU limit: the cores it kept.
    if (const int kept = kernel::cpu_limit_cores(); kept > 0) return kept;
    const platform::HostCoreList cores = kernel::list_processor_cores();
    return static_cast<int>(cores.cores.size()) + cores.cores_elsewhere;
}

int replay_threads_mode() {
    return g_mode;
}

bool cmdq_running() {
    return g_queue && g_started;
}

void start_cmdq() {
    std::string auto_line;
    // The mode is stored before anything can fail, so it may read 2 without a worker; cmdq_running
    // tells whether one was started.
    g_mode =
        replay_threads_choice(get_string("nvn", "replay_threads", "auto"), physical_core_count(), &auto_line);
    if (!auto_line.empty()) log_text(LOG_INFO, "nvn.cmdq", "replay threads choice", auto_line.c_str());
    if (g_mode < 2 || g_started) return;
    const gfx::VkEntryPoints& vk = gfx::vk_entry_points;
    if (!vk.vkCmdDraw || !vk.vkUpdateDescriptorSets || !vk.vkEndCommandBuffer) {
        log_message(LOG_WARN, "nvn.cmdq",
                    "[nvn] replay_threads = 2: the Vulkan entry points are not loaded yet; recording stays "
                    "on the render thread");
        return;
    }
    // A queue left by an earlier stop is used again, since the ring's memory is never freed.
    if (!g_queue) {
        auto* q = new (std::nothrow) CmdQueue;
        if (!q || !q->ring.init()) {
            delete q;
            log_message(LOG_WARN, "nvn.cmdq",
                        "[nvn] replay_threads = 2: no memory for the command queue; recording stays on the "
                        "render thread");
            return;
        }
        g_queue = q;
    }
    install_cmdq_wrappers();
    CmdRing& ring = g_queue->ring;
    // The positions may only be reset while no worker runs, so this comes before the thread
    // exists. A stop flag left from stop_cmdq would let the new worker leave its loop, hence
    // clear_stop.
    ring.reset_positions();
    ring.counters() = CmdqCounters{};
    ring.set_batch_limit(replay_batch_limit(get_int("nvn", "replay_batch", 16)));
    ring.clear_stop();
    g_submissions = 0;
    g_window_start = 0;
    // The host-thread registry exists before the worker and the render thread both register
    // (made here, ahead of either thread, instead of by whichever registers first).
    (void)kernel::list_host_threads();
    try {
        g_queue->worker = std::thread(worker_main, &ring);
    } catch (const std::exception& e) {
        // Without the thread nothing may be deferred: the wrappers stay, passing every call on.
        log_message(LOG_WARN, "nvn.cmdq",
                    "[nvn] replay_threads = 2: the worker thread could not start (%s); recording stays on "
                    "the render thread",
                    e.what());
        return;
    }
    g_started = true;
    log_message(LOG_INFO, "nvn.cmdq",
                "[nvn] replay_threads = 2: the render thread's Vulkan calls are made by a worker thread "
                "(nvn-rec), %zu MB queue",
                size_t(kCmdqRingBytes >> 20));
}

void stop_cmdq() {
    if (!g_queue || !g_started) return;
    // The worker runs what is left in the ring before it returns, so the join also completes
    // pending records.
    g_queue->ring.request_stop();
    if (g_queue->worker.joinable()) g_queue->worker.join();
    g_started = false;
}

void* cmdq_alloc(CmdqExecutor exec, uint64_t arg_bytes) {
    return g_queue->ring.alloc(exec, arg_bytes);
}
void cmdq_commit() {
    g_queue->ring.commit();
}
void cmdq_drain() {
    if (g_queue && g_started) g_queue->ring.drain();
}
void cmdq_direct_call() {
    // Earlier records must run before the direct call, or the commands would reach Vulkan out of
    // order.
    cmdq_drain();
    if (g_queue) ++g_queue->ring.counters().direct_calls;
}

CmdqCounters cmdq_counters() {
    return g_queue ? g_queue->ring.counters() : CmdqCounters{};
}

DeferralScope::DeferralScope() {
    // A nested scope leaves set_ false, so its close does nothing and the outer scope alone ends
    // deferral.
    if (!g_queue || !g_started || t_defer_vk_calls) return;
    set_ = true;
    t_defer_vk_calls = true;
    g_queue->ring.set_submission_active(true);
    g_queue->ring.wake_worker();
}

void DeferralScope::close() {
    if (!set_) return;
    // Cleared first, so the destructor after an explicit close does nothing.
    set_ = false;
    // Once this returns, no record made in the scope can still touch the command buffer, and the
    // caller may end it.
    g_queue->ring.drain();
    t_defer_vk_calls = false;
    g_queue->ring.set_submission_active(false);
    ++g_submissions;
    stats_step();
}

} // namespace zelk::nvn
