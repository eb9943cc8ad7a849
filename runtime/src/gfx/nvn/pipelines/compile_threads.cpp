/*
 * Owns the set-up, the worker loop and the tear-down of the pipeline library threads. The first
 * gpl_enabled call reads the settings and starts the threads; producers then push closures into
 * the queues of GplState under its mutex and signal its condition variable. A worker takes one
 * closure in the order set by next_queue, runs it without the mutex and may then pause for late
 * frames. gpl_shutdown drops queued work and joins the threads, and gpl_finish also destroys the
 * parts and resets the state.
 */
#include "gfx/nvn/pipelines/compile_threads.h"

#include <algorithm>

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/pipelines/compile_pacing.h"
#include "gfx/nvn/pipelines/gpl_state.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/pipelines/pipeline_hooks.h"
#include "gfx/vulkan/vk_device.h"
#include "kernel/host_sched_policy.h"
#include "platform/thread_info.h"

namespace zelk::nvn {

using gfx::vk_entry_points;

GplState& gpl_state() {
    // Never destroyed: the back end's tear-down may run from a static destructor after
    // this state's own would have run.
    static GplState* s = new GplState;
    return *s;
}

// A quarter of the hardware threads, at least 1 and at most 6: 2 gives 1, 16 gives 4, and 28 or
// more gives 6.
int default_compile_threads(int h) {
    return h < 28 ? std::max(1, h / 4) : 6;
}

bool cold_mode_for(const std::string& text, int h) {
    if (text == "auto") return h > 8;
    // Text that is not recognised turns cold mode on, whatever the thread count.
    return !(text == "false" || text == "0" || text == "off");
}

// 0 replaces nothing, 1 replaces linked pipelines by whole ones and 2 by link-time optimised
// links; unknown text gives 1.
int upgrade_mode_for(const std::string& text) {
    if (text == "off" || text == "false" || text == "0") return 0;
    return text == "lto" ? 2 : 1;
}

QueueKind next_queue(const QueueLengths& q, bool burst, bool cold_mode) {
    if (q.urgent) return QueueKind::urgent;
    if (q.compute) return QueueKind::compute;
    if (q.hot) return QueueKind::hot;
    // Burst threads stop here, so they stay free for urgent parts while long runs of prebuild or
    // cold work occupy the others.
    if (burst) return QueueKind::none;
    if (q.prebuild) return QueueKind::prebuild;
    if (cold_mode && q.cold) return QueueKind::cold;
    return QueueKind::none;
}

bool ab_pause_working(uint64_t present, int64_t window) {
    if (window < 1) return true;
    // Even windows rest and odd ones work: with a window of 100, presents 0 to 99 rest and 100 to
    // 199 work.
    return (present / uint64_t(window)) % 2 == 1;
}

// The caller must hold the mutex, and must call this after each change to a queue or a running
// count. The atomic copy lets pending_builds answer without locking.
void update_pending_builds(GplState& s) {
    const int64_t n = int64_t(s.urgent.size() + s.compute.size() + s.hot.size() + s.prebuild.size() +
                              s.cold.size() + s.upgrades.size()) +
                      s.running + s.running_upgrades;
    s.pending.store(int32_t(std::max<int64_t>(n, 0)), std::memory_order_relaxed);
}

int32_t pending_builds() {
    return gpl_state().pending.load(std::memory_order_relaxed);
}

bool urgent_work_waiting() {
    GplState& s = gpl_state();
    std::lock_guard<std::mutex> g(s.mutex);
    return !s.urgent.empty() || !s.compute.empty() || !s.hot.empty() || s.unpaced_credit > 0;
}

namespace {

QueueLengths lengths_of(const GplState& s) {
    return {s.urgent.size(), s.compute.size(), s.hot.size(), s.prebuild.size(), s.cold.size()};
}

// Body of both thread kinds. The mutex is held while choosing and removing work, and released
// while the item runs.
void compile_thread(bool burst) {
    platform::set_current_thread_name(burst ? "nvn-gpl-burst" : "nvn-gpl");
    apply_compile_priority(true);
    GplState& s = gpl_state();
    static std::atomic<int64_t> last_window{-1};
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        auto work = [&] { return next_queue(lengths_of(s), burst, s.cold_mode) != QueueKind::none; };
        // Read again on each round, but the window length below keeps the first positive value
        // that a thread saw.
        const int64_t pause = get_int("nvn", "gpl_ab_pause", 0);
        if (pause < 1) {
            s.cv.wait(lock, [&] { return s.shut_down || work(); });
        } else {
            static const int64_t length = pause;
            while (!s.shut_down) {
                if (work()) {
                    const uint64_t present = presents_so_far();
                    const int64_t w = int64_t(present / uint64_t(length));
                    // last_window is shared by the compile threads, so only the first one to
                    // notice a new window logs it.
                    if (last_window.exchange(w) != w)
                        log_message(LOG_INFO, "nvn.gpl",
                                    "ab: present %lld starts a window with the compile threads %s",
                                    (long long)(w * length), w % 2 ? "working" : "resting");
                    if (ab_pause_working(present, length)) break;
                }
                // A new present does not signal the condition variable, so a resting thread wakes
                // every 20 ms to look at the window again.
                s.cv.wait_for(lock, std::chrono::milliseconds(20));
            }
        }
        if (s.shut_down) break;
        std::function<void()> item;
        bool paced = false;
        switch (next_queue(lengths_of(s), burst, s.cold_mode)) {
        case QueueKind::urgent:
            item = std::move(s.urgent.front());
            s.urgent.pop_front();
            break;
        case QueueKind::compute:
            item = std::move(s.compute.front());
            s.compute.pop_front();
            break;
        case QueueKind::hot:
            item = std::move(s.hot.front());
            s.hot.pop_front();
            break;
        case QueueKind::prebuild:
            item = std::move(s.prebuild.front());
            s.prebuild.pop_front();
            // Each credit lets one prebuild item go without pacing; once the credit is used up,
            // prebuild items are paced like cold ones.
            if (s.unpaced_credit > 0)
                --s.unpaced_credit;
            else
                paced = true;
            break;
        case QueueKind::cold:
            // Cold work is taken from the back, newest first, unlike the other queues, which are
            // first in, first out.
            item = std::move(s.cold.back());
            s.cold.pop_back();
            paced = true;
            break;
        case QueueKind::none:
            continue;
        }
        // Counted before the mutex is released, so the item never drops out of the pending number
        // between its queue and its run.
        ++s.running;
        update_pending_builds(s);
        lock.unlock();
        item();
        // Runs after the item and outside the mutex, because the pacing check locks that mutex
        // itself. The thread still counts as running while it sleeps.
        if (paced) pace_compile();
        lock.lock();
        --s.running;
        update_pending_builds(s);
    }
}

// Called with the mutex held, so the threads started here block on it until the set-up is
// complete.
void gpl_init(GplState& s) {
    // Set even when libraries turn out to be off, so the settings are not read again on each
    // gpl_enabled call.
    s.initialised = true;
    s.shut_down = false;
    const gfx::Device* d = pipe_device();
    const bool supported = d && d->graphics_pipeline_library;
    const bool wanted = get_bool("nvn", "gpl", true) && supported;
    s.lto_at_draw = get_bool("nvn", "gpl_lto", false);
    const std::string cold = get_string("nvn", "gpl_cold", "auto");
    const int h = kernel::hardware_threads();
    s.cold_mode = cold_mode_for(cold, h);
    log_message(LOG_INFO, "nvn.gpl", "parts of programs not drawn yet: %s ([nvn] gpl_cold = %s%s)",
                s.cold_mode ? "compiled ahead" : "compiled when a draw needs them", cold.c_str(),
                cold == "auto" ? (h > 8 ? ", more than 8 hardware threads" : ", 8 hardware threads or fewer")
                               : "");
    s.upgrade_mode = upgrade_mode_for(get_string("nvn", "gpl_upgrade", "whole"));
    s.retain_link_info = s.upgrade_mode == 2 || s.lto_at_draw;
    s.enabled.store(wanted, std::memory_order_release);
    s.switched_on = wanted;
    if (!wanted) {
        log_message(LOG_INFO, "nvn.gpl", "pipeline libraries off (%s)",
                    supported ? "[nvn] gpl is false" : "the GPU or driver does not support them");
        return;
    }
    const int64_t n = get_int("nvn", "gpl_threads", default_compile_threads(h));
    const int64_t b = std::clamp<int64_t>(get_int("nvn", "gpl_burst_threads", 2), 0, 8);
    for (int64_t i = 0; i < n; ++i)
        s.compile_threads.emplace_back(compile_thread, false);
    for (int64_t i = 0; i < b; ++i)
        s.compile_threads.emplace_back(compile_thread, true);
    if (s.upgrade_mode != 0) {
        const int64_t u = get_int("nvn", "gpl_upgrade_threads", 1);
        for (int64_t i = 0; i < u; ++i)
            s.upgrade_threads.emplace_back(upgrade_thread);
    }
    const char* replaced = s.upgrade_mode == 2   ? "link-time optimised links"
                           : s.upgrade_mode == 1 ? "whole pipelines"
                                                 : "nothing (gpl_upgrade is off)";
    log_message(LOG_INFO, "nvn.gpl",
                "pipeline libraries on: %lld background threads + %lld for urgent parts%s; linked pipelines "
                "are replaced by %s",
                (long long)n, (long long)b, s.lto_at_draw ? ", link-time optimisation requested" : "",
                replaced);
}

} // namespace

// The fast path reads only the atomic. While libraries are off, each call takes the mutex but the
// set-up still runs once; after gpl_finish a further call would run it again.
bool gpl_enabled() {
    GplState& s = gpl_state();
    if (s.enabled.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> g(s.mutex);
    if (!s.initialised) gpl_init(s);
    return s.enabled.load(std::memory_order_acquire);
}

bool queue_compute_job(std::function<void()> job) {
    if (!gpl_enabled()) return false;
    GplState& s = gpl_state();
    {
        std::lock_guard<std::mutex> g(s.mutex);
        // enabled stays true between gpl_shutdown and gpl_finish, so shut_down has to be tested
        // too; otherwise the job would wait in a queue that no thread serves.
        if (s.shut_down) return false;
        s.compute.push_back(std::move(job));
        update_pending_builds(s);
    }
    s.cv.notify_one();
    return true;
}

// May be called repeatedly: the first call swaps the thread lists out, so a later one finds
// nothing to join. Items already running are completed, queued ones are discarded.
void gpl_shutdown() {
    GplState& s = gpl_state();
    std::vector<std::thread> threads, upgrades;
    {
        std::lock_guard<std::mutex> g(s.mutex);
        if (!s.initialised) return;
        s.shut_down = true;
        threads.swap(s.compile_threads);
        upgrades.swap(s.upgrade_threads);
        s.hot.clear(), s.cold.clear(), s.prebuild.clear(), s.compute.clear(), s.urgent.clear();
        s.urgent_keys.clear();
        s.upgrades.clear();
        s.unpaced_credit = 0;
        update_pending_builds(s);
    }
    s.cv.notify_all();
    s.upgrade_cv.notify_all();
    // Joined without the mutex, since a worker needs it to finish its item and to see shut_down.
    for (auto& t : threads)
        t.join();
    for (auto& t : upgrades)
        t.join();
}

void gpl_finish() {
    gpl_shutdown();
    GplState& s = gpl_state();
    GplStats st;
    size_t parts = 0;
    {
        std::lock_guard<std::mutex> g(s.mutex);
        // A second call, or one without any set-up, ends here.
        if (!s.initialised) return;
        st = s.stats;
        const gfx::Device* d = pipe_device();
        // The workers are joined by now, so none can still use a part. Vulkan also requires that
        // no pending GPU work uses a destroyed pipeline.
        for (auto& [key, e] : s.parts)
            if (e.pipeline && d) vk_entry_points.vkDestroyPipeline(d->device, e.pipeline, nullptr);
        parts = s.parts.size();
        s.parts.clear();
        s.initialised = false;
        s.switched_on = false;
        s.enabled.store(false);
        s.stats = {};
        s.consecutive_failures = 0;
        s.ever_linked = false;
    }
    if (st.linked || st.parts_ahead || st.parts_at_draw)
        log_message(LOG_INFO, "nvn.gpl", "pipeline libraries: %s; %zu parts", library_counts_text(st).c_str(),
                    parts);
}

} // namespace zelk::nvn
