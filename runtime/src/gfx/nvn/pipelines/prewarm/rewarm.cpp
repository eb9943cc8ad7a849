// The cache rewarm: the recorded keys the boot queue left out are built at idle priority only
// to fill the pipeline cache (each pipeline is destroyed at once), after the prewarm has gone
// quiet. The rewarm list remembers which keys the saved cache already holds.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "core/log.h"
#include "gfx/nvn/pipelines/compile_pacing.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/pipelines/pipeline_cache.h"
#include "gfx/nvn/pipelines/prewarm/prewarm_state.h"
#include "gfx/nvn/pipelines/prewarm/resolve_rec.h"
#include "gfx/nvn/pipelines/whole_pipeline.h"
#include "gfx/vulkan/vk_device.h"
#include "platform/thread_info.h"
#include "platform/thread_sched.h"

namespace zelk::nvn {

using gfx::vk_entry_points;
using Clock = std::chrono::steady_clock;

namespace {

// The names are picked by index and must follow the order of the cache state values; 3 and above
// read as "unreadable".
const char* load_state_name(uint32_t state) {
    static const char* const kNames[] = {"new", "loaded", "out of date"};
    return state < 3 ? kNames[state] : "unreadable";
}

// Acts on the calling thread, so each rewarm thread has to call it for itself.
void lower_to_idle() {
    platform::set_current_thread_name("nvn-rewarm");
    apply_compile_priority(true);
    platform::set_thread_idle(platform::current_thread_id());
}

// jobs is filled and sorted before the workers start and does not change after that, so they read
// it without a lock; next gives each of them its own index.
struct RewarmWork {
    std::vector<JobRef> jobs;
    std::atomic<size_t> next{0};
};

// Run by the rewarm thread and its helpers alike. The unit's mutex is held only for short checks
// and counts, not during a build, so the prewarm is not held up.
void rewarm_worker(PrewarmUnit& u, RewarmWork& work) {
    for (;;) {
        const size_t i = work.next.fetch_add(1);
        if (i >= work.jobs.size()) return;
        const JobRef& job = work.jobs[i];
        {
            std::lock_guard<std::mutex> lock(u.mutex);
            if (u.stop) return;
            // The jobs were chosen under a lock that has since been released, so queued and state
            // are read again. The rewarm does not write either field.
            if (job->queued || job->state != kJobWaiting) continue; // the prewarm has it now
        }
        GraphicsKey key;
        const ProgLayout* layout = nullptr;
        VkPipeline pipeline = VK_NULL_HANDLE;
        const auto t0 = Clock::now();
        if (resolve_rec(job->record, key, layout)) pipeline = build_whole_pipeline(key, *layout);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!pipeline) {
            {
                std::lock_guard<std::mutex> lock(u.mutex);
                // The digest is not put on the pending list, so the key does not count as cached
                // and a later session can try it again.
                ++u.rewarm_stats.failed;
            }
            pace_compile();
            continue;
        }
        if (gfx::Device* d = pipe_device()) vk_entry_points.vkDestroyPipeline(d->device, pipeline, nullptr);
        uint64_t built;
        {
            std::lock_guard<std::mutex> lock(u.mutex);
            RewarmStats& s = u.rewarm_stats;
            // Taken under the lock, so each count is seen by one thread only and every thousandth
            // build leads to a single flush.
            built = ++s.built;
            s.build_ms += ms;
            if (s.times.size() < 4096) s.times.push_back(float(ms));
            u.pending_rewarm.push_back(job->digest);
        }
        pace_compile();
        // Comes after the block above has released the mutex, because the flush locks it again and
        // std::mutex is not recursive.
        if (built % 1000 == 0) flush_rewarm_digests(u);
    }
}

// The rewarm's waits: the first one and the look between two checks of the prewarm, and the
// quiet time after it went idle. Only tests change them.
std::atomic<int64_t> g_look_ms{2000}, g_quiet_ms{20000};

// Waits (stop ends it early) until the prewarm is quiet; false on stop.
bool wait_for_quiet(PrewarmUnit& u) {
    // With the defaults a true result takes at least 2 s + 20 s = 22 s. While builds are queued or
    // running it looks again every 2 s. Other notifies on the shared condition variable do not cut
    // a wait short, as the predicate tests only stop.
    const std::chrono::milliseconds look(g_look_ms.load()), quiet_time(g_quiet_ms.load());
    std::unique_lock<std::mutex> lock(u.mutex);
    if (u.cv.wait_for(lock, look, [&] { return u.stop; })) return false;
    for (;;) {
        const bool quiet = u.boot_queue.empty() && u.building == 0;
        if (u.cv.wait_for(lock, quiet ? quiet_time : look, [&] { return u.stop; })) return false;
        if (quiet) return true;
    }
}

} // namespace

// wait_for_quiet reads both values once when it begins, so they must be set before the rewarm
// thread gets there.
void set_rewarm_waits(std::chrono::milliseconds look, std::chrono::milliseconds quiet) {
    g_look_ms = look.count();
    g_quiet_ms = quiet.count();
}

// Blocks without a time limit until the rewarm is done or the unit stops. False means that the
// rewarm is off or that the stop came first.
bool prewarm_wait_rewarm() {
    PrewarmUnit& u = prewarm_unit();
    std::unique_lock<std::mutex> lock(u.mutex);
    if (!u.rewarm_on) return false;
    u.cv.wait(lock, [&] { return u.rewarm_stats.done || u.stop; });
    return u.rewarm_stats.done;
}

void hand_over_rewarm_digests(PrewarmUnit& u, std::vector<uint64_t> digests, bool saved) {
    std::lock_guard<std::mutex> lock(u.mutex);
    // The identity stays empty until run_rewarm has filled it in. Until then, digests go back to
    // the pending ones even after a good save.
    if (saved && u.rewarm_on && !u.rewarm_list.identity.empty()) {
        if (!digests.empty()) {
            u.rewarm_list.digests.insert(digests.begin(), digests.end());
            u.rewarm_list.dirty = true;
        }
        // The list can be dirty without new digests, since run_rewarm also marks it when it
        // empties an outdated list.
        if (u.rewarm_list.dirty) write_rewarm_list(rewarm_list_path(u), u.rewarm_list);
        return;
    }
    // Listed only once a saved cache holds them.
    u.pending_rewarm.insert(u.pending_rewarm.begin(), digests.begin(), digests.end());
}

void flush_rewarm_digests(PrewarmUnit& u) {
    std::vector<uint64_t> digests;
    {
        std::lock_guard<std::mutex> lock(u.mutex);
        // Swapped out before the save, so the batch holds only keys whose builds had ended by
        // then. The save runs without the mutex, which hand_over_rewarm_digests takes afterwards.
        digests.swap(u.pending_rewarm);
    }
    if (digests.empty()) return;
    const bool saved = save_pipeline_cache();
    hand_over_rewarm_digests(u, std::move(digests), saved);
}

void run_rewarm(PrewarmUnit& u) {
    lower_to_idle();
    // On a stop this returns with done still false; prewarm_wait_rewarm then wakes through the
    // stop flag.
    if (!wait_for_quiet(u)) return;
    load_pipeline_cache();
    const uint32_t load_state = pipeline_cache_state();
    const std::string identity = device_identity();
    RewarmWork work;
    {
        std::lock_guard<std::mutex> lock(u.mutex);
        u.rewarm_list.identity = identity;
        read_rewarm_list(rewarm_list_path(u), u.rewarm_list);
        // The list is worth something only if the cache it describes was loaded. Otherwise it is
        // emptied, and all the left-out keys become candidates again.
        if (load_state != kCacheValid && !u.rewarm_list.digests.empty()) {
            log_message(LOG_INFO, "nvn.prewarm",
                        "cache rewarm: the pipeline cache file was not used this time: the list of %zu keys "
                        "starts over",
                        u.rewarm_list.digests.size());
            u.rewarm_list.digests.clear();
            u.rewarm_list.dirty = true;
        }
        for (const JobRef& job : u.jobs) {
            // A job may be null, and one that is queued or no longer waiting is in the hands of
            // the prewarm or a draw.
            if (!job || job->queued || job->state != kJobWaiting) continue;
            if (u.rewarm_list.digests.count(job->digest))
                ++u.rewarm_stats.already;
            else
                work.jobs.push_back(job);
        }
        auto last_use = [&](const JobRef& j) {
            auto it = u.keys.seen.find(j->digest);
            return it == u.keys.seen.end() ? 0u : it->second;
        };
        // Keys used in the latest session come first, and those without a seen entry count as 0
        // and go last. An early end thus costs the least recently used keys.
        std::stable_sort(work.jobs.begin(), work.jobs.end(),
                         [&](const JobRef& a, const JobRef& b) { return last_use(a) > last_use(b); });
        u.rewarm_stats.chosen = work.jobs.size();
        log_message(
            LOG_INFO, "nvn.prewarm",
            "cache rewarm: %zu keys left out of the boot queue go into the pipeline cache in the background "
            "(%llu already there from earlier sessions; cache file %s; [nvn] cache_rewarm)",
            work.jobs.size(), (unsigned long long)u.rewarm_stats.already, load_state_name(load_state));
    }
    const auto t0 = Clock::now();
    // At least one thread and at most one for each job: 4 configured threads with 2 jobs give 2.
    // With no jobs the single worker returns at once.
    const size_t threads = std::max<size_t>(1, std::min<size_t>(size_t(rewarm_threads()), work.jobs.size()));
    std::vector<std::thread> more;
    // Starts at 1 because this thread is itself a worker.
    for (size_t i = 1; i < threads; ++i)
        more.emplace_back([&] {
            lower_to_idle();
            rewarm_worker(u, work);
        });
    rewarm_worker(u, work);
    for (std::thread& t : more)
        t.join();
    {
        std::lock_guard<std::mutex> lock(u.mutex);
        // On a stop the last flush is skipped and the remaining digests stay in pending_rewarm.
        if (u.stop) return;
    }
    // Saves what came after the last thousandth build: with 2500 built on one thread, the flushes
    // at 1000 and 2000 leave 500 for this one.
    flush_rewarm_digests(u);
    std::lock_guard<std::mutex> lock(u.mutex);
    RewarmStats& s = u.rewarm_stats;
    // Set under the mutex before the notify, so a caller in prewarm_wait_rewarm cannot miss it.
    s.done = true;
    u.cv.notify_all();
    // A copy, because nth_element reorders its input; the times kept in the stats stay in build
    // order.
    std::vector<float> t = s.times;
    float median = 0;
    if (!t.empty()) {
        std::nth_element(t.begin(), t.begin() + long(t.size() / 2), t.end());
        median = t[t.size() / 2];
    }
    log_message(LOG_INFO, "nvn.prewarm",
                "cache rewarm: done, %llu keys built into the pipeline cache (%llu failed) in %.1f s on %zu "
                "thread(s), %.1f ms of building each (median, %s)",
                (unsigned long long)s.built, (unsigned long long)s.failed,
                std::chrono::duration<double>(Clock::now() - t0).count(), threads, median,
                median < 2.5f ? "they were in the driver's cache" : "compiled from scratch");
}

} // namespace zelk::nvn
