/*
 * Builds recorded pipelines on worker threads and hands them to draws that miss. start_prewarm
 * reads the lists, queue_boot makes a job per record and queues the most recently used, and
 * worker_loop builds from the front of the queue without the lock, then publishes the result.
 * Meanwhile prewarm_on_program moves jobs forward, and prewarm_take collects a pipeline, attaches
 * to a pending build or takes the job over. One mutex guards the queue, job map, job states, key
 * lists and counters; its condition variable signals new work, finished builds and the stop.
 */
#include "gfx/nvn/pipelines/prewarm/prewarm.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <numeric>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/pipelines/compile_pacing.h"
#include "gfx/nvn/pipelines/gpl_link.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/pipelines/pipe_stats.h"
#include "gfx/nvn/pipelines/pipeline_cache.h"
#include "gfx/nvn/pipelines/prewarm/prewarm_state.h"
#include "gfx/nvn/pipelines/prewarm/resolve_rec.h"
#include "gfx/nvn/pipelines/whole_pipeline.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/vulkan/memory_limits.h"
#include "gfx/vulkan/vk_device.h"
#include "kernel/host_sched_policy.h"
#include "platform/thread_info.h"

namespace zelk::nvn {

using gfx::vk_entry_points;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A quarter of the hardware threads, at least 1: 16 give 4, 2 give 1, and from 28 on it stays at
// 6. A setting of 0 starts no workers.
int prewarm_thread_count() {
    const int hw = kernel::hardware_threads();
    const int automatic = hw >= 28 ? 6 : std::max(1, hw / 4);
    return int(get_int("nvn", "prewarm_threads", automatic));
}

void destroy_pipeline(VkPipeline p) {
    gfx::Device* d = pipe_device();
    if (p && d) vk_entry_points.vkDestroyPipeline(d->device, p, nullptr);
}

// A finished pipeline goes to the draw that linked from parts meanwhile, else stays in the job.
void publish(PrewarmJob& job, VkPipeline pipeline) {
    if (job.upgrade) {
        // The handle is written before the release store, so a reader that acquires state 1 also
        // sees it. Failed builds pass through here too, so state 1 can come with a null pipeline.
        job.upgrade->pipeline = pipeline;
        job.upgrade->state.store(1, std::memory_order_release);
        job.upgrade.reset();
    } else {
        job.pipeline = pipeline;
    }
}

void note_first64(PrewarmUnit& u, float ms) {
    if (u.first64.size() >= 64) return;
    u.first64.push_back(ms);
    if (u.first64.size() < 64 || u.verdict_logged) return;
    u.verdict_logged = true;
    std::vector<float> t = u.first64;
    // Orders a copy just far enough to put the value of rank 32, counted from 0, in its place. A
    // median of 1.8 ms reads as warm, 3 ms as partly cached, 5 ms as cold.
    std::nth_element(t.begin(), t.begin() + long(t.size() / 2), t.end());
    const float median = t[t.size() / 2];
    log_message(LOG_INFO, "nvn.prewarm",
                "prewarm: the first 64 builds took %.1f ms each (median): the driver's cache %s", median,
                median < 2.5f   ? "has them (warm)"
                : median < 5.0f ? "has some of them"
                                : "is cold (a new driver, a new GPU or a cleared cache)");
}

void worker_loop(PrewarmUnit& u) {
    platform::set_current_thread_name("nvn-prewarm");
    apply_compile_priority(true);
    for (;;) {
        JobRef job;
        bool handled = false;
        {
            std::unique_lock<std::mutex> lock(u.mutex);
            u.cv.wait(lock, [&] { return u.stop || !u.boot_queue.empty(); });
            if (u.stop) return;
            job = std::move(u.boot_queue.front());
            u.boot_queue.pop_front();
            if (job->state != kJobWaiting) continue; // taken over, or queued twice
            job->state = kJobBuilding;
            handled = job->handled;
            // Lets prewarm_wait_idle see a job that has left the queue but is not finished.
            ++u.building;
        }
        GraphicsKey key;
        const ProgLayout* layout = nullptr;
        VkPipeline pipeline = VK_NULL_HANDLE;
        const auto t0 = Clock::now();
        // Runs without the lock, which draws need meanwhile. A record that does not resolve leaves
        // the pipeline null and counts as failed below.
        if (resolve_rec(job->record, key, layout)) pipeline = build_whole_pipeline(key, *layout);
        const auto ms = float(ms_since(t0));
        bool next_handled = false;
        {
            std::lock_guard<std::mutex> lock(u.mutex);
            // State and handle change under one hold of the lock, so a draw that sees the job done
            // also finds its pipeline, or the null of a failure.
            job->state = kJobDone;
            --u.building;
            if (pipeline && u.rewarm_on) u.pending_rewarm.push_back(job->digest);
            if (pipeline) note_first64(u, ms);
            for (const JobRef& j : u.boot_queue)
                if (j->state == kJobWaiting) {
                    next_handled = j->handled;
                    break;
                }
            ++(pipeline ? u.c.built : u.c.failed);
            // Failed digests gather here until the saver thread or stop_prewarm passes them to
            // drop_key_records.
            if (!pipeline) u.failed.insert(job->digest);
            publish(*job, pipeline);
        }
        u.cv.notify_all();
        // No pause when this job or the next waiting one was moved ahead for a program the game
        // set, as a draw may want it soon. The lock is released and the waiters are woken first.
        if (!handled && !next_handled) pace_compile();
    }
}

// Drops an emptied list too, so the map's size counts digests that still have a job. The boot
// queue and u.jobs keep their own references to the job.
void erase_from_map(PrewarmUnit& u, const JobRef& job) {
    auto it = u.job_map.find(job->digest);
    if (it == u.job_map.end()) return;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), job), list.end());
    if (list.empty()) u.job_map.erase(it);
}

std::string progress_line(const PrewarmCounters& c, uint64_t built_at_draw) {
    char text[640];
    std::snprintf(text, sizeof text,
                  "prewarm so far: %llu recorded, %llu loaded, %llu queued (%llu moved ahead), %llu built "
                  "ahead (%llu failed), %llu taken by draws (%llu waited %.1f ms), %llu linked from parts "
                  "while building, %llu built by the draw itself, %llu draws skipped while their build ran, "
                  "%llu not moved ahead (not drawn lately)",
                  (unsigned long long)c.recorded, (unsigned long long)c.loaded, (unsigned long long)c.queued,
                  (unsigned long long)c.moved_ahead, (unsigned long long)c.built,
                  (unsigned long long)c.failed, (unsigned long long)c.taken, (unsigned long long)c.waited,
                  c.waited_ms, (unsigned long long)c.linked, (unsigned long long)built_at_draw,
                  (unsigned long long)c.skipped, (unsigned long long)c.not_moved);
    return text;
}

// "nvn-cache-save": the periodic pipeline cache save (with the rewarm hand-over), the progress
// line every 2 s when something changed, and the seen list every 30 s while it is dirty.
void cache_save_loop(PrewarmUnit& u) {
    platform::set_current_thread_name("nvn-cache-save");
    std::string last_line;
    ProgressReport last_gpl, last_compute;
    auto last_seen = Clock::now();
    std::unique_lock<std::mutex> lock(u.mutex);
    // The predicate makes this return true on a stop only, so other notifications on the shared
    // variable do not start a round early.
    while (!u.cv.wait_for(lock, std::chrono::seconds(2), [&] { return u.stop; })) {
        std::string line = progress_line(u.c, u.c.taken_over);
        if (line != last_line) {
            log_text(LOG_INFO, "nvn.prewarm", "prewarm progress", line.c_str());
            last_line = std::move(line);
        }
        // The pipeline-library and compute-ahead progress take their own locks: not under ours.
        lock.unlock();
        gpl_progress_report(last_gpl);
        compute_progress_report(last_compute);
        lock.lock();
        // The lock was released for the reports, so a stop may have come in between.
        if (u.stop) break;
        if ((u.keys.seen_dirty || !u.failed.empty()) && ms_since(last_seen) >= 30000) {
            if (u.keys.seen_dirty) write_seen_keys(u.keys);
            // Failed digests are forgotten only when drop_key_records returns true; otherwise they
            // stay for the next attempt.
            if (drop_key_records(u.keys, u.failed)) u.failed.clear();
            last_seen = Clock::now();
        }
        lock.unlock();
        if (save_due(false)) {
            std::vector<uint64_t> digests;
            {
                std::lock_guard<std::mutex> g(u.mutex);
                // Taken before the save, so each digest handed over belongs to a pipeline built
                // before the cache was saved. One finished during the save waits for the next
                // round.
                digests.swap(u.pending_rewarm);
            }
            hand_over_rewarm_digests(u, std::move(digests), save_pipeline_cache());
        } else {
            std::lock_guard<std::mutex> g(u.mutex);
            if (u.rewarm_list.dirty && !u.rewarm_list.identity.empty())
                write_rewarm_list(rewarm_list_path(u), u.rewarm_list);
        }
        lock.lock();
    }
}

// Makes a job for every loaded record and returns the records it queued. With `boot` false the
// jobs exist but stay out of the queue until prewarm_on_program moves them.
std::vector<Rec> queue_boot(PrewarmUnit& u, bool boot) {
    const size_t n = u.keys.records.size();
    u.jobs.resize(n);
    for (size_t i = 0; i < n; ++i) {
        auto job = std::make_shared<PrewarmJob>();
        job->record = u.keys.records[i];
        job->digest = graphics_key_hash(job->record);
        u.jobs[i] = job;
        // A list per digest, because two different records may share one; prewarm_take tells them
        // apart.
        u.job_map[job->digest].push_back(job);
    }
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    auto last_use = [&](uint32_t i) {
        auto it = u.keys.seen.find(u.jobs[i]->digest);
        return it == u.keys.seen.end() ? 0u : it->second;
    };
    // Sorts indices, not u.jobs, whose order must stay that of the records for shader_index to
    // point right. Last uses 9, 0 and 11 are queued as 11, 9, 0; equal ones keep their record
    // order.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return last_use(a) > last_use(b); });
    // A budget of 0 means no limit: of 1000 records a budget of 400 queues 400 and leaves out 600,
    // while 0 or 2000 queues them all.
    u.boot_count = boot ? (u.budget && u.budget < n ? size_t(u.budget) : n) : 0;
    u.left_out = boot ? n - u.boot_count : 0;
    std::vector<Rec> queued;
    for (size_t k = 0; k < u.boot_count; ++k) {
        JobRef& job = u.jobs[order[k]];
        job->queued = true;
        u.boot_queue.push_back(job);
        queued.push_back(job->record);
    }
    u.c.queued = u.boot_count;
    return queued;
}

void log_start(PrewarmUnit& u, bool boot, size_t workers) {
    size_t last_session = 0, never = 0;
    for (const JobRef& job : u.jobs) {
        auto it = u.keys.seen.find(job->digest);
        // In session 12 a key marked 11 counts as used last session; 0 stands for no use on
        // record.
        const uint32_t s = it == u.keys.seen.end() ? 0 : it->second;
        if (s == 0)
            ++never;
        else if (s + 1 == u.keys.session)
            ++last_session;
    }
    const char* path = u.keys.path.c_str();
    if (!boot)
        log_message(LOG_INFO, "nvn.prewarm",
                    "prewarm: %zu recorded pipelines from %s, %zu worker threads; each queued when the game "
                    "sets one of its shaders ([nvn] prewarm_boot is false)",
                    u.jobs.size(), path, workers);
    else if (u.left_out)
        log_message(LOG_INFO, "nvn.prewarm",
                    "prewarm: %zu recorded pipelines from %s, %zu worker threads; the %zu most recently used "
                    "queued from boot ([nvn] prewarm_budget), %zu wait until the game sets their programs "
                    "(session %u: %zu used last session, %zu with no use on record)",
                    u.jobs.size(), path, workers, u.boot_count, u.left_out, u.keys.session, last_session,
                    never);
    else
        log_message(LOG_INFO, "nvn.prewarm",
                    "prewarm: %zu recorded pipelines from %s, %zu worker threads; all queued from boot, most "
                    "recently used first ([nvn] prewarm_budget %s; session %u: %zu used last session, %zu "
                    "with no use on record)",
                    u.jobs.size(), path, workers, u.budget == 0 ? "= all" : "not reached", u.keys.session,
                    last_session, never);
}

// Hands a record to the library part prebuild once it lands; until then the parts are made
// at the draw.
void queue_parts(const Rec&, bool) {}

// How many sessions back a key may have been drawn and still be moved ahead, 0 meaning no limit.
// Auto gives 3 when limits are scaled, else 0, and a negative setting ends as 0. The static keeps
// the first answer, even across a stop and a new start.
uint32_t promote_window() {
    static const uint32_t window = [] {
        const std::string text = get_string("nvn", "prewarm_promote_sessions", "auto");
        const bool automatic = text.empty() || to_lower_ascii(text) == "auto";
        const int64_t n =
            automatic ? (gfx::limits_scaled() ? 3 : 0) : get_int("nvn", "prewarm_promote_sessions", 0);
        const uint32_t w = n > 0 ? uint32_t(n) : 0;
        const std::string what = w == 0 ? "all its recorded keys"
                                        : "its keys drawn in the last " + std::to_string(w) + " sessions";
        log_message(
            LOG_INFO, "nvn.prewarm",
            "prewarm: when the game sets a program, %s go first ([nvn] prewarm_promote_sessions = %s%s)",
            what.c_str(), automatic ? "auto" : text.c_str(),
            automatic ? (gfx::limits_scaled() ? ", limits scaled" : ", limits not scaled") : "");
        return w;
    }();
    return window;
}

} // namespace

PrewarmUnit& prewarm_unit() {
    // Never destroyed: a run that ends without the pipelines' tear-down still has its threads.
    static PrewarmUnit* u = [] {
        auto* unit = new PrewarmUnit;
        // Each gauge takes the unit's mutex when read, so reading one with that mutex held would
        // deadlock.
        auto gauge = [unit](const char* name, int64_t (*read)(const PrewarmUnit&)) {
            register_gauge(name, [unit, read] {
                std::lock_guard<std::mutex> lock(unit->mutex);
                return read(*unit);
            });
        };
        gauge("nvn.prewarm.records", [](const PrewarmUnit& x) { return int64_t(x.keys.records.size()); });
        gauge("nvn.prewarm.records.bytes",
              [](const PrewarmUnit& x) { return int64_t(x.keys.records.size() * kRecordBytes); });
        gauge("nvn.prewarm.digests", [](const PrewarmUnit& x) { return int64_t(x.keys.digests.size()); });
        gauge("nvn.prewarm.queue", [](const PrewarmUnit& x) { return int64_t(x.boot_queue.size()); });
        gauge("nvn.prewarm.jobs", [](const PrewarmUnit& x) { return int64_t(x.job_map.size()); });
        return unit;
    }();
    return *u;
}

std::string rewarm_list_path(const PrewarmUnit& u) {
    return u.keys.path + ".rewarm";
}

// "all" and "0" both give 0. "-5" and "abc" log a warning and fall back to auto, while "400x"
// passes as 400 because strtoll stops at the first character that is no digit.
uint64_t prewarm_budget_for(const std::string& text, uint64_t automatic) {
    const std::string v = to_lower_ascii(text);
    if (v == "all") return 0;
    if (v == "auto" || v.empty()) return automatic;
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (end == v.c_str() || n < 0) {
        log_message(LOG_WARN, "nvn.prewarm",
                    "[nvn] prewarm_budget = %s is not auto, all or a number: auto is used", text.c_str());
        return automatic;
    }
    return uint64_t(n);
}

uint64_t prewarm_budget() {
    return prewarm_budget_for(get_string("nvn", "prewarm_budget", "auto"), gfx::scaled_default(0, 800, 400));
}

// Later calls return at once until stop_prewarm resets the unit, which lets prewarm_on_program
// call this each time. `started` is set even with the prewarm switched off, so the settings are
// not read again.
void start_prewarm() {
    PrewarmUnit& u = prewarm_unit();
    std::vector<Rec> queued;
    {
        std::lock_guard<std::mutex> lock(u.mutex);
        if (u.started) return;
        u.started = true;
        u.stop = false;
        u.keys.path = get_string("nvn", "pipeline_keys", "pipeline_keys.bin");
        u.on = get_bool("nvn", "prewarm", true) && !u.keys.path.empty();
        if (!u.on) return;
        // Records and last uses must both be loaded before queue_boot, which makes jobs from the
        // first and orders them by the second.
        read_key_file(u.keys);
        read_seen_keys(u.keys);
        u.c.loaded = u.keys.records.size();
        const bool boot = get_bool("nvn", "prewarm_boot", true);
        u.budget = prewarm_budget();
        queued = queue_boot(u, boot);
        write_seen_keys(u.keys);
        const int workers = prewarm_thread_count();
        // The lock is still held, so workers and saver block on it until the set-up is complete.
        for (int i = 0; i < workers; ++i)
            u.workers.emplace_back(worker_loop, std::ref(u));
        u.saver = std::thread(cache_save_loop, std::ref(u));
        u.rewarm_on = boot && cache_rewarm_enabled(u.left_out);
        if (u.rewarm_on) u.rewarm = std::thread(run_rewarm, std::ref(u));
        log_start(u, boot, size_t(std::max(workers, 0)));
    }
    for (const Rec& rec : queued)
        queue_parts(rec, false);
}

bool prewarm_running() {
    PrewarmUnit& u = prewarm_unit();
    std::lock_guard<std::mutex> lock(u.mutex);
    return u.started && u.on;
}

size_t prewarm_on_program(const ShaderInfo* const* slots) {
    // make_key_record refuses tessellation, so no record can match such a program.
    if (slots[3] || slots[4]) return 0;
    start_prewarm();
    PrewarmUnit& u = prewarm_unit();
    std::vector<Rec> moved;
    {
        std::lock_guard<std::mutex> lock(u.mutex);
        if (!u.on || u.stop) return 0;
        const uint32_t window = promote_window();
        for (int s = 0; s < 3; ++s) {
            if (!slots[s]) continue;
            const uint64_t code = parse_code_key(slots[s]->key);
            auto [first, last] = u.keys.shader_index.equal_range(code);
            // Code 0 marks text that did not parse, and records also hold 0 for an absent stage,
            // so it must not be looked up.
            for (auto it = first; code && it != last; ++it) {
                // u.jobs is sized from the records loaded at start; an index past it has no job.
                if (it->second >= u.jobs.size()) continue;
                const JobRef& job = u.jobs[it->second];
                if (!job || job->state != kJobWaiting || job->handled) continue;
                auto seen = u.keys.seen.find(job->digest);
                // In session 10 with a window of 3, a key last drawn in session 7 passes and one
                // from 6 does not. The 64-bit sum cannot wrap.
                const bool recent = window == 0 || (seen != u.keys.seen.end() &&
                                                    uint64_t(seen->second) + window >= u.keys.session);
                // Stays set on a job left unqueued, so it counts in not_moved once and later
                // programs pass over it.
                job->handled = true;
                if (recent) {
                    if (!job->queued) {
                        job->queued = true;
                        ++u.c.queued;
                    }
                    // A job queued at boot now has two entries; a worker builds it from the front
                    // one and drops the other by its state.
                    u.boot_queue.push_front(job);
                    ++u.c.moved_ahead;
                    moved.push_back(job->record);
                } else if (!job->queued) {
                    ++u.c.not_moved;
                } else {
                    job->handled = false; // a boot-queued job keeps its place
                }
            }
        }
    }
    if (!moved.empty()) u.cv.notify_all();
    for (const Rec& rec : moved)
        queue_parts(rec, true);
    return moved.size();
}

// Settles a draw's miss. True passes the pipeline to the caller, and the job lets go of it; false
// leaves the draw to link or build for itself, or to skip when `*defer` is set.
bool prewarm_take(const GraphicsKey& key, VkPipeline& pipeline, const std::function<bool()>& parts_ready,
                  std::shared_ptr<PipeUpgrade>* upgrade, bool* defer) {
    if (defer) *defer = false;
    Rec rec;
    // A pipeline built from a record has no tessellation and no alpha test: a key with any of
    // words 38 to 40 set would get a pipeline of another program layout.
    if (!key_tail_clear(key) || !make_key_record(key, rec)) return false;
    const uint64_t digest = graphics_key_hash(rec);
    PrewarmUnit& u = prewarm_unit();
    std::unique_lock<std::mutex> lock(u.mutex);
    if (!u.on) return false;
    // Marked before the job lookup, so a use counts towards later sessions' order even when no job
    // is left.
    if (u.keys.digests.count(digest)) mark_seen(u.keys, digest);
    auto it = u.job_map.find(digest);
    if (it == u.job_map.end()) return false;
    JobRef job;
    // The digest only narrows the search. Comparing the whole record keeps a collision from
    // handing out another key's pipeline.
    for (const JobRef& j : it->second)
        if (j->record == rec) job = j;
    if (!job) return false;
    bool first = true;
    for (;;) {
        if (job->state == kJobDone) {
            // With the job off the map and its handle cleared, no second draw gets the pipeline
            // and stop_prewarm does not destroy it.
            erase_from_map(u, job);
            if (!job->pipeline) return false;
            pipeline = job->pipeline;
            job->pipeline = VK_NULL_HANDLE;
            ++u.c.taken;
            return true;
        }
        if (job->state == kJobTakenOver) return false;
        if (first && upgrade && parts_ready) {
            first = false;
            // The callback runs without the lock, so the state is read afresh afterwards: the
            // build may have finished, or another draw may have taken the job over. `first` limits
            // this to one try per call.
            lock.unlock();
            const bool ready = parts_ready();
            lock.lock();
            if (job->state == kJobDone) continue;
            if (job->state != kJobTakenOver && ready) {
                // From now on publish sends the finished pipeline to this shared upgrade, and
                // later lookups no longer find the job.
                job->upgrade = std::make_shared<PipeUpgrade>();
                *upgrade = job->upgrade;
                erase_from_map(u, job);
                ++u.c.linked;
                return false;
            }
            if (job->state == kJobTakenOver) return false;
        }
        // No worker has begun, so waiting would gain nothing. An entry left in the boot queue is
        // dropped by its state.
        if (job->state == kJobWaiting) {
            job->state = kJobTakenOver;
            erase_from_map(u, job);
            ++u.c.taken_over;
            return false;
        }
        if (defer) {
            *defer = true;
            ++u.c.skipped;
            return false;
        }
        const auto t0 = Clock::now();
        ++u.draws_waiting;
        // The wait releases the mutex so the worker can publish. A finished build goes round the
        // loop to be taken; a stop without one returns false.
        u.cv.wait(lock, [&] { return job->state == kJobDone || u.stop; });
        --u.draws_waiting;
        u.c.waited_ms += ms_since(t0);
        ++u.c.waited;
        if (job->state != kJobDone) return false;
    }
}

// Appends a new key to the key file at once instead of waiting for stop_prewarm. It gets no job in
// this run; a later start loads it.
void record_key(const GraphicsKey& key) {
    Rec rec;
    if (!make_key_record(key, rec)) return;
    const uint64_t digest = graphics_key_hash(rec);
    PrewarmUnit& u = prewarm_unit();
    std::lock_guard<std::mutex> lock(u.mutex);
    if (!u.on || !add_record(u.keys, rec, digest)) return;
    mark_seen(u.keys, digest);
    ++u.c.recorded;
    append_key_record(u.keys.path, rec);
}

void stop_prewarm() {
    PrewarmUnit& u = prewarm_unit();
    std::vector<std::thread> workers;
    std::thread rewarm, saver;
    {
        std::lock_guard<std::mutex> lock(u.mutex);
        if (!u.started) return;
        u.stop = true;
        // Threads are moved out and joined without the lock, since they need the mutex to see the
        // stop; a build under way is still finished and published. `started` stays true until the
        // reset, so a start in between returns without effect.
        workers.swap(u.workers);
        rewarm.swap(u.rewarm);
        saver.swap(u.saver);
        u.boot_queue.clear();
    }
    u.cv.notify_all();
    for (std::thread& t : workers)
        t.join();
    if (rewarm.joinable()) rewarm.join();
    if (saver.joinable()) saver.join();
    std::lock_guard<std::mutex> lock(u.mutex);
    if (u.on) {
        if (u.keys.seen_dirty) write_seen_keys(u.keys);
        drop_key_records(u.keys, u.failed);
        // With the workers joined no build is running. Jobs that a draw took or attached to have
        // left the map, so this destroys just the pipelines nobody claimed.
        for (auto& [digest, list] : u.job_map)
            for (const JobRef& job : list)
                if (job->state == kJobDone) destroy_pipeline(std::exchange(job->pipeline, VK_NULL_HANDLE));
        const PrewarmCounters& c = u.c;
        log_message(
            LOG_INFO, "nvn.prewarm",
            "prewarm: %llu recorded, %llu loaded, %llu queued, %llu built ahead (%llu failed), %llu taken "
            "(%llu waited %.1f ms), %llu linked from parts while building, %llu taken over by a draw",
            (unsigned long long)c.recorded, (unsigned long long)c.loaded, (unsigned long long)c.queued,
            (unsigned long long)c.built, (unsigned long long)c.failed, (unsigned long long)c.taken,
            (unsigned long long)c.waited, c.waited_ms, (unsigned long long)c.linked,
            (unsigned long long)c.taken_over);
    }
    u.job_map.clear();
    u.jobs.clear();
    u.keys.clear();
    u.failed.clear();
    u.c = PrewarmCounters{};
    // `stop` is left true here; start_prewarm clears it before it creates new threads.
    u.started = u.on = u.rewarm_on = u.verdict_logged = false;
    u.boot_count = u.left_out = 0;
    u.building = 0;
    u.rewarm_list = RewarmList{};
    u.pending_rewarm.clear();
    u.rewarm_stats = RewarmStats{};
    u.first64.clear();
}

PrewarmCounts prewarm_counts() {
    PrewarmUnit& u = prewarm_unit();
    std::lock_guard<std::mutex> lock(u.mutex);
    const PrewarmCounters& c = u.c;
    // Values match the fields of PrewarmCounts by position, so a new field must go in at the same
    // place in both.
    return {c.recorded,  c.loaded,     c.queued,   c.moved_ahead,    c.not_moved,    c.built,
            c.failed,    c.taken,      c.waited,   c.linked,         c.taken_over,   c.skipped,
            c.waited_ms, u.boot_count, u.left_out, u.workers.size(), u.keys.session, u.rewarm_on};
}

// Queue entries already done or taken over do not count as work. Without workers it returns at
// once, since nothing would empty the queue.
void prewarm_wait_idle() {
    PrewarmUnit& u = prewarm_unit();
    std::unique_lock<std::mutex> lock(u.mutex);
    u.cv.wait(lock, [&] {
        if (u.stop || u.workers.empty()) return true;
        for (const JobRef& j : u.boot_queue)
            if (j->state == kJobWaiting) return false;
        return u.building == 0;
    });
}

} // namespace zelk::nvn
