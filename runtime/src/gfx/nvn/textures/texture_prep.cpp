/*
 * Prepares texture contents on background workers and hands the results to the render thread. An
 * entry goes from scheduled or queued to running in next_job and to finished in finish, and take
 * removes it with its result. One mutex guards the entries, queue, byte budget and counters; work
 * wakes workers and done wakes those waiting for a result. Each job remembers the texture's write
 * generation at its start, and a result is used only while that generation still holds. Functions
 * ending in _locked, apart from verify_locked_copy, expect the mutex to be held.
 */
#include "gfx/nvn/textures/texture_prep.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/staging.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_virtual.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace zelk::nvn {
namespace texprep {
namespace {

// Upper limit on what a single texture is charged against the budget.
constexpr uint64_t kGiB = 1ull << 30;

// One texture's job, from request to result. The counted reference keeps the texture alive, and
// with it the raw pointer that serves as the map key.
struct Entry {
    State state = kNone;
    bool run_again = false;
    Ref<Texture> texture;
    // sequence ties the entry to its one valid place in the queue; cost is the amount added to
    // held while the entry is queued, running or finished.
    uint64_t sequence = 0, cost = 0;
    // The texture's write_generation when the worker took the job, not when it was requested.
    uint32_t generation = 0;
    uint64_t due_ns = 0; // a promised job's start
    uint32_t image_format = 0, format = 0;
    bool format_known = false, long_job = false;
    // Content hash that came with the result; take compares it with a new one before using the
    // result.
    uint64_t token = 0;
    PreparedTexture result;
    gfx::Buffer staging;
};

struct PrepState {
    std::mutex mutex;
    std::condition_variable work, done;
    std::unordered_map<const Texture*, Entry> entries;
    // Places are never searched for and removed when an entry changes; next_job drops those whose
    // sequence no longer matches.
    std::deque<std::pair<Ref<Texture>, uint64_t>> queue;
    // Held bytes count queued, running and finished entries, so a finishing job cannot pass the budget.
    uint64_t sequence = 0, held = 0, budget = 0, min_size = 0;
    bool on = false, verify = false;
    // Set by drain_texprep_results and cleared by the next request that gets through.
    bool staging_off = false;
    uint64_t last_summary_ns = 0;
    uint64_t kept = 0;
    Counters counts;
};
// Never freed: detached-at-exit workers may still wait on it while statics are destroyed.
PrepState& st() {
    static PrepState* s = new PrepState;
    return *s;
}

// Reads the state under its mutex.
template <class F> auto locked(F&& read) {
    // The mutex is not recursive, so this must not be called with it held.
    PrepState& s = st();
    std::lock_guard lock(s.mutex);
    return read(s);
}

// Takes the mutex itself and ignores its argument, so take calls it after unlocking.
bool verify_locked_copy(PrepState&) {
    return locked([](PrepState& s) { return s.verify; });
}

// The handle is reset in every case, so a second call on the same buffer does nothing.
void free_staging(gfx::Buffer& b) {
    if (b.buffer && render_device()) gfx::free_buffer(*render_device(), b);
    b = gfx::Buffer{};
}

void drop_entry(PrepState& s, const Texture* t) {
    auto it = s.entries.find(t);
    if (it == s.entries.end()) return;
    // Idle and scheduled entries were never charged, so they give nothing back. A queue place left
    // behind is skipped later, and a worker still running the job finds no entry in finish and has
    // its result discarded.
    if (it->second.state >= kQueued) s.held -= it->second.cost;
    free_staging(it->second.staging);
    s.entries.erase(it);
}

bool keep_promised() {
    static const bool on = get_bool("nvn", "tex_prep_keep_promised", true);
    return on;
}

// A new request meets the texture's entry: a queued job stays, a running one runs again (both
// false: nothing more to do); a finished one gives its result up for a new run.
bool make_room_for_run(PrepState& s, Entry& e) {
    if (e.state == kQueued) return false;
    if (e.state == kRunning) {
        e.run_again = true;
        return false;
    }
    if (e.state == kFinished) {
        // The old cost goes back before promise_locked charges the new one, so a repeated job is
        // not counted twice.
        s.held -= std::min(s.held, e.cost);
        free_staging(e.staging);
        e.result = PreparedTexture{};
    }
    return true;
}

// Queues a job if the budget allows. evict permits dropping finished results, oldest first, to
// make room; force queues even when that was not enough; front puts the job ahead of the others;
// count is false when take merely moves a job. The looked-up entry is created if missing, which is
// why a refusal has to erase it.
void promise_locked(PrepState& s, Texture* t, bool front, bool force, bool evict, bool count = true) {
    if (!make_room_for_run(s, s.entries[t])) return;
    const uint64_t cost = std::min(t->storage_size, kGiB);
    if (s.held + cost > s.budget) {
        if (evict || !keep_promised()) {
            // Each pass drops one result and searches again. With a budget of 100 MB, 90 held and
            // 30 needed, results go until at most 70 remain or none can be dropped.
            while (s.held + cost > s.budget) {
                const Texture* oldest = nullptr;
                uint64_t seq = UINT64_MAX;
                for (auto& [key, other] : s.entries) {
                    // The texture's own entry is passed over: make_room_for_run has already
                    // returned its cost.
                    if (key == t || other.state != kFinished || other.sequence >= seq) continue;
                    const uint32_t mark = other.generation | 0x80000000u;
                    if (keep_promised() && other.texture->standin_mark.load() == mark &&
                        other.texture->write_generation.load() == other.generation)
                        continue; // a stand-in shown now waits for this result
                    oldest = key;
                    seq = other.sequence;
                }
                if (!oldest) break;
                drop_entry(s, oldest);
                ++s.counts.evicted;
            }
        }
        if (s.held + cost > s.budget && !force) {
            ++s.counts.refused;
            s.entries.erase(t);
            // Forgets that this generation was asked for, so the next request is not dismissed as
            // a repeat and can try again.
            t->schedule_word.store(0, std::memory_order_relaxed);
            return;
        }
    }
    Entry& q = s.entries[t];
    q.texture = Ref<Texture>::share(t);
    q.state = kQueued;
    q.run_again = false;
    // A fresh number makes any older queue place of this texture invalid.
    q.sequence = ++s.sequence;
    q.cost = cost;
    s.held += cost;
    if (front)
        s.queue.emplace_front(Ref<Texture>::share(t), q.sequence);
    else
        s.queue.emplace_back(Ref<Texture>::share(t), q.sequence);
    if (count) ++s.counts.queued;
    s.work.notify_one();
}

} // namespace

void register_gauges() {
    // The static initialiser runs once, so repeated calls register the gauges a single time.
    static const bool done = [] {
        // Each gauge takes the mutex when it is read, so gauges must not be read while holding it.
        auto under_lock = [](auto fn) {
            return [fn] {
                PrepState& s = st();
                std::lock_guard lock(s.mutex);
                return int64_t(fn(s));
            };
        };
        register_gauge("nvn.texprep.entries", under_lock([](PrepState& s) { return s.entries.size(); }));
        register_gauge("nvn.texprep.bytes", under_lock([](PrepState& s) { return s.held; }));
        register_gauge("nvn.texprep.queue", under_lock([](PrepState& s) { return s.queue.size(); }));
        register_gauge("nvn.texprep.waiting", under_lock([](PrepState& s) {
                           size_t n = 0;
                           // Adds 1 for each scheduled entry; these are not in the queue and hold
                           // no budget yet.
                           for (auto& [t, e] : s.entries)
                               n += e.state == kScheduled;
                           return n;
                       }));
        return true;
    }();
    (void)done;
}

// Starts no thread: it sets the limits and opens the queue, and the work is done by whoever calls
// next_job.
void start(uint64_t budget, uint64_t min_bytes, bool verify) {
    PrepState& s = st();
    std::lock_guard lock(s.mutex);
    s.budget = budget;
    s.min_size = min_bytes;
    s.verify = verify;
    s.on = true;
}

// Running jobs are not waited for. Their entries are gone, so finish frees what they bring. Waking
// both conditions lets idle workers return an empty job and lets waiters see that their entry has
// vanished.
void stop() {
    PrepState& s = st();
    std::lock_guard lock(s.mutex);
    s.on = false;
    for (auto& [t, e] : s.entries)
        free_staging(e.staging);
    s.entries.clear();
    s.queue.clear();
    s.held = 0;
    s.counts = Counters{};
    s.work.notify_all();
    s.done.notify_all();
}

bool enabled() {
    return locked([](PrepState& s) { return s.on; });
}

Counters counters() {
    return locked([](PrepState& s) { return s.counts; });
}

uint64_t held_bytes() {
    return locked([](PrepState& s) { return s.held; });
}

State state_of(const Texture* t) {
    PrepState& s = st();
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(t);
    return it == s.entries.end() ? kNone : it->second.state;
}

// Asks for a job at most once per write generation; a texture that is not dirty needs none.
void request(Texture* t, bool evict) {
    PrepState& s = st();
    t->state_flags.fetch_or(4, std::memory_order_acq_rel);
    if (!t->dirty.load(std::memory_order_acquire)) return;
    // The top bit keeps generation 0 apart from the word's cleared value 0; generation 5 becomes
    // 0x80000005.
    const uint32_t g = t->write_generation.load(std::memory_order_acquire) | 0x80000000u;
    if (t->schedule_word.exchange(g) == g) return;
    // Must come before the lock, because eligible takes the same mutex.
    if (!eligible(t, false)) return;
    std::lock_guard lock(s.mutex);
    if (!s.on) return;
    s.staging_off = false;
    promise_locked(s, t, false, false, evict);
}

// Takes ASTC and BC colour textures with at most one sample, a memory source and no more than
// 0x10000000 bytes (256 MiB). The minimum size is checked last, since it alone needs the mutex.
bool eligible(const Texture* t, bool ignore_min_size) {
    const NvnFormatInfo* row = t->format_row;
    if (t->finalized.load() || !row || t->display || (!t->host_address && !t->virtual_pool) ||
        !(row->astc || row->bc) || t->desc.samples > 1 || row->aspect != kAspectColour ||
        t->storage_size > 0x10000000ull)
        return false;
    if (ignore_min_size) return true;
    PrepState& s = st();
    std::lock_guard lock(s.mutex);
    return t->storage_size >= s.min_size;
}

void promise(Texture* t, bool front, bool force, bool evict) {
    PrepState& s = st();
    std::lock_guard lock(s.mutex);
    if (s.on) promise_locked(s, t, front, force, evict);
}

// Queues the promised jobs that are due; the earliest later due time, or 0.
uint64_t start_due_locked(PrepState& s) {
    uint64_t earliest = 0;
    const uint64_t now = now_ns();
    // Collected first, because promise_locked may erase entries from the map and would upset the
    // walk. It evicts finished entries only, so the textures listed here keep theirs until their
    // turn.
    std::vector<Texture*> due;
    for (auto& [key, e] : s.entries) {
        if (e.state != kScheduled) continue;
        if (e.due_ns > now) {
            earliest = earliest ? std::min(earliest, e.due_ns) : e.due_ns;
            continue;
        }
        due.push_back(e.texture.get());
    }
    for (Texture* t : due) {
        // A refusal erases the entry, which may hold the last reference, and then still writes to
        // the texture.
        Ref<Texture> keep = Ref<Texture>::share(t);
        s.entries[t].state = kNone;
        promise_locked(s, t, false, false, true);
        if (s.entries.count(t) && s.entries[t].state == kNone) s.entries.erase(t);
    }
    return earliest;
}

// Gives a worker the next valid job, or an empty one after wait_ns or once the service is off. Due
// promises are queued at the top of each round, before the queue is looked at.
Job next_job(uint64_t wait_ns) {
    PrepState& s = st();
    std::unique_lock lock(s.mutex);
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(wait_ns);
    for (;;) {
        const uint64_t earliest = start_due_locked(s);
        while (!s.queue.empty()) {
            auto [t, seq] = std::move(s.queue.front());
            s.queue.pop_front();
            auto it = s.entries.find(t.get());
            // A job re-queued at the front leaves its older place behind.
            if (it == s.entries.end() || it->second.state != kQueued || it->second.sequence != seq) continue;
            it->second.state = kRunning;
            // Taken under the lock as the job starts; a write after this point makes finish or
            // take reject the result.
            it->second.generation = t->write_generation.load(std::memory_order_acquire);
            it->second.image_format = t->image_format.load(std::memory_order_acquire);
            it->second.format_known = false;
            it->second.long_job = false;
            return {std::move(t), it->second.generation};
        }
        if (!s.on) return {};
        auto wake = until;
        // Wakes early for the next promise. The inner min stops the unsigned subtraction from
        // wrapping: with earliest 100 and now 130 the wait is 0.
        if (earliest)
            wake = std::min(wake, std::chrono::steady_clock::now() +
                                      std::chrono::nanoseconds(earliest - std::min(earliest, now_ns())));
        // A timeout ends the call only at the caller's own deadline. With a 50 ms wait and a
        // promise due in 10 ms, the first timeout just goes round again and queues that promise.
        if (s.work.wait_until(lock, wake) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= until)
            return {};
    }
}

// Schedules a job to start after delay_ns. It costs no budget until start_due_locked queues it; if
// a job is already queued or running, make_room_for_run settles the matter and no delay is set.
void request_again(Texture* t, uint64_t delay_ns) {
    PrepState& s = st();
    std::lock_guard lock(s.mutex);
    if (!s.on) return;
    Entry& e = s.entries[t];
    if (!make_room_for_run(s, e)) return;
    // Promised: a new write moves the start, so repeated writes prepare once.
    e.texture = Ref<Texture>::share(t);
    e.state = kScheduled;
    e.due_ns = now_ns() + delay_ns;
    // Sleeping workers have to work out their wake time again, as this start may be earlier.
    s.work.notify_all();
}

// Takes ownership of staging: it is kept in the entry for take or freed here. The result is
// dropped if the entry has gone, the job failed, the texture was written since the start, or it
// was finalized.
void finish(Texture* t, PreparedTexture&& result, gfx::Buffer staging, uint64_t token) {
    PrepState& s = st();
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(t);
    if (it == s.entries.end() || it->second.state != kRunning) {
        free_staging(staging);
        return;
    }
    Entry& e = it->second;
    e.long_job = false;
    const bool failed = !result.error.empty();
    const bool stale = !failed && (e.generation != t->write_generation.load(std::memory_order_acquire) ||
                                   t->finalized.load(std::memory_order_acquire));
    if (failed || stale) {
        // Nothing usable: the job ends idle (and goes away); the render thread prepares itself.
        ++(result.crashed ? s.counts.crashed : failed ? s.counts.failed : s.counts.missed);
        free_staging(staging);
        // Read before the erase below, which destroys the entry e refers to.
        const bool again = e.run_again && !t->finalized.load(std::memory_order_acquire);
        // The min keeps the unsigned total from wrapping below zero.
        s.held -= std::min(s.held, e.cost);
        s.entries.erase(it);
        if (again) {
            const uint32_t mark = t->write_generation.load(std::memory_order_acquire) | 0x80000000u;
            const bool needed = t->standin_mark.load(std::memory_order_acquire) == mark;
            promise_locked(s, t, needed, needed, false);
        }
        s.done.notify_all();
        return;
    }
    e.result = std::move(result);
    e.staging = staging;
    e.token = token;
    e.state = kFinished;
    if (e.run_again) {
        // Written again while it ran: this result is stale, prepare once more.
        promise_locked(s, t, false, true, false);
    }
    s.done.notify_all();
}

bool take(Texture* t, PreparedTexture& prepared, gfx::Buffer* staging, uint64_t* token) {
    PrepState& s = st();
    // Asked before the lock, since async_standin takes the mutex through enabled.
    const bool may_standin = async_standin() && !in_replay_upload();
    const auto budget = std::chrono::nanoseconds(may_standin ? tex_prep_wait() : 5000000000ull);
    const auto until = std::chrono::steady_clock::now() + budget;
    bool waited = false;
    std::unique_lock lock(s.mutex);
    if (!s.on) return false;
    for (;;) {
        // Looked up again on every round, because the entry may be erased while the wait has the
        // mutex released.
        auto it = s.entries.find(t);
        if (it == s.entries.end() || it->second.state == kNone) {
            if (it != s.entries.end()) s.entries.erase(it);
            ++s.counts.not_found;
            return false;
        }
        Entry& e = it->second;
        if (e.state == kScheduled || e.state == kQueued) {
            if (may_standin) {
                // Needed now: to the front of the queue; the caller shows a stand-in meanwhile.
                drop_entry(s, t);
                promise_locked(s, t, true, false, false, false); // the same job, pushed again
                ++s.counts.not_ready;
            } else {
                drop_entry(s, t);
                ++s.counts.taken_back;
            }
            return false;
        }
        if (e.state == kRunning) {
            // Not worth waiting for: the job has declared itself long, or it is preparing content
            // that has since been written over.
            if (e.long_job || e.generation != t->write_generation.load(std::memory_order_acquire)) {
                ++s.counts.not_found;
                return false;
            }
            waited = true;
            if (s.done.wait_until(lock, until) == std::cv_status::timeout) {
                // The job may finish just as the wait times out, so the entry is looked at once
                // more and a finished result is still taken.
                auto again = s.entries.find(t);
                if (again == s.entries.end() || again->second.state != kFinished) {
                    if (may_standin) ++s.counts.not_ready;
                    return false;
                }
            }
            continue;
        }
        // Finished.
        const uint32_t generation = e.generation;
        const uint32_t image_format = e.image_format;
        const uint64_t entry_token = e.token;
        PreparedTexture result = std::move(e.result);
        gfx::Buffer buffer = e.staging;
        // The buffer now belongs to this call; clearing the entry's handle leaves it a single
        // owner.
        e.staging = gfx::Buffer{};
        s.held -= e.cost;
        s.entries.erase(it);
        // Released before storage_token hashes the texture's content, so workers are not held up
        // meanwhile. What is needed from the entry was copied out above.
        lock.unlock();
        // The generation catches writes that were noted, the hash catches content that changed
        // without one.
        if (generation != t->write_generation.load(std::memory_order_acquire) ||
            entry_token != storage_token(t)) {
            free_staging(buffer);
            std::lock_guard relock(s.mutex);
            ++s.counts.missed;
            return false;
        }
        if (verify_locked_copy(s)) {
            // Compared with a fresh preparation of the same content; the fresh one wins.
            PreparedTexture fresh;
            // Uses the image format the job started with, so both preparations work from the same
            // input.
            const bool ok = prepare_texture_content(*t, image_format, fresh);
            const bool same_content = storage_token(t) == entry_token;
            const bool differs = !ok || fresh.format != result.format || fresh.data != result.data ||
                                 fresh.levels.size() != result.levels.size();
            std::lock_guard relock(s.mutex);
            // If the content changed during the comparison, a difference proves nothing and is not
            // counted.
            if (same_content) ++s.counts.verify_compared;
            if (same_content && differs) {
                ++s.counts.verify_differed;
                log_message(
                    LOG_ERROR, "nvn.texprep",
                    "texture %u: the background result differs from a fresh preparation (%zu vs %zu bytes)",
                    t->id, result.data.size(), fresh.data.size());
                if (!ok) {
                    ++s.counts.missed;
                    return false;
                }
                result = std::move(fresh);
            }
        }
        prepared = std::move(result);
        // The caller owns the buffer from here; one that passes no pointer has it freed.
        if (staging)
            *staging = buffer;
        else
            free_staging(buffer);
        if (token) *token = entry_token;
        std::lock_guard relock(s.mutex);
        ++s.counts.taken;
        if (waited) ++s.counts.taken_after_wait;
        return true;
    }
}

// Compares generations only; take may still refuse the result when the content hash differs.
bool ready(const Texture* t) {
    PrepState& s = st();
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(t);
    return it != s.entries.end() && it->second.state == kFinished &&
           it->second.generation == t->write_generation.load(std::memory_order_acquire);
}

// Wakes a render thread waiting in take, which then gives up on this job at once instead of using
// its whole wait.
void mark_long(Texture* t) {
    PrepState& s = st();
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(t);
    if (it == s.entries.end() || it->second.state != kRunning) return;
    it->second.long_job = true;
    s.done.notify_all();
}

void count_transcode() {
    PrepState& s = st();
    std::lock_guard lock(s.mutex);
    ++s.counts.transcodes;
}

void log_summary(bool force) {
    PrepState& s = st();
    std::lock_guard lock(s.mutex);
    const uint64_t now = now_ns();
    // Silent until something has been queued, then at most once in 10 seconds unless forced.
    if (!s.counts.queued || (!force && s.last_summary_ns && now - s.last_summary_ns < 10000000000ull)) return;
    s.last_summary_ns = now;
    const Counters& c = s.counts;
    using ull = unsigned long long;
    log_message(LOG_INFO, "nvn.texprep",
                "scheduled %llu, used %llu (waited for %llu), stale %llu, taken back by the render thread "
                "%llu, stand-in while "
                "queued or running %llu, no job %llu, failed %llu, crashed %llu, over budget %llu, evicted "
                "%llu, held %.1f MB",
                ull(c.queued), ull(c.taken), ull(c.taken_after_wait), ull(c.missed), ull(c.taken_back),
                ull(c.not_ready), ull(c.not_found), ull(c.failed), ull(c.crashed), ull(c.refused),
                ull(c.evicted), double(s.held) / (1 << 20));
    if (s.verify)
        log_message(LOG_INFO, "nvn.texprep",
                    "verify: %llu results compared with a fresh preparation, %llu differed",
                    ull(c.verify_compared), ull(c.verify_differed));
}

// Lets a running job announce its format before its data is ready, so that prepared_format can
// return early.
void report_format(Texture* t, uint32_t format) {
    PrepState& s = st();
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(t);
    if (it == s.entries.end() || it->second.state != kRunning) return;
    it->second.format_known = true;
    it->second.format = format;
    s.done.notify_all();
}

// Held in memory only (a run's jobs and results), never in a cache file.
uint64_t storage_token(const Texture* t) {
    uint64_t h = 0;
    return texture_content_hash(*t, &h) ? h : 0;
}

bool staging_allowed() {
    return locked([](PrepState& s) { return s.on && !s.verify && !s.staging_off; });
}

// The setting is read and logged once, and anything but the four listed words means on. Whether
// the service runs is asked on each call, which takes the mutex.
bool async_standin() {
    static const bool standin = [] {
        const std::string v = get_string("nvn", "tex_async", "standin");
        const bool on = !(v == "off" || v == "0" || v == "false" || v == "sync");
        log_message(LOG_INFO, "nvn.texprep", "[nvn] tex_async = %s: %s", v.c_str(),
                    on ? "stand-ins while textures are prepared"
                       : "the render thread waits for or prepares textures");
        return on;
    }();
    return standin && enabled();
}

} // namespace texprep

using namespace texprep;

// Finds the format a texture will have, waiting for a running job to report it. A queued or
// scheduled job gives false at once, as does one started for older content.
bool prepared_format(const Texture* t, uint32_t* format) {
    PrepState& s = st();
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(tex_prep_wait());
    std::unique_lock lock(s.mutex);
    for (;;) {
        auto it = s.entries.find(t);
        if (it == s.entries.end()) return false;
        const Entry& e = it->second;
        if (e.state == kFinished) {
            const uint32_t f = e.result.format;
            // Just these format numbers are passed on from a finished result; for others the
            // caller's value is left alone.
            if (!((f >= 131 && f <= 141) || f == 37 || f == 43)) return false;
            *format = f;
            return true;
        }
        if (e.state != kRunning || e.generation != t->write_generation.load(std::memory_order_acquire))
            return false;
        if (e.format_known) {
            *format = e.format;
            return e.format != 0;
        }
        // A job that started with its image's format reports nothing new.
        if (e.image_format || s.done.wait_until(lock, until) == std::cv_status::timeout) return false;
    }
}

// A done result for the shown content: the render thread uploads it at its next pass.
static void hand_over(std::unique_lock<std::mutex>& lock, Texture* t) {
    // The mutex is let go before the texture is queued, and dirty is set first so that the texture
    // is already marked for upload when it is picked up.
    lock.unlock();
    t->dirty.store(1, std::memory_order_release);
    queue_prepared_texture(t);
}

// Called for a texture rewritten while its old picture stays up. The mark records that generation
// as waiting, which keeps its result from eviction in promise_locked and gives a rerun priority in
// finish.
void note_cpu_rewrite(Texture* t) {
    const uint32_t mark = t->write_generation.load(std::memory_order_acquire) | 0x80000000u;
    t->standin_mark.store(mark, std::memory_order_release);
    PrepState& s = st();
    std::unique_lock lock(s.mutex);
    if (!s.on) return;
    auto it = s.entries.find(t);
    const State state = it == s.entries.end() ? kNone : it->second.state;
    if (state == kFinished && (it->second.generation | 0x80000000u) == mark) return hand_over(lock, t);
    if (state == kRunning) {
        it->second.run_again = true;
        return;
    }
    // Front and forced: a job already queued stays in its place, and otherwise the budget cannot
    // refuse this one.
    if (!t->finalized.load(std::memory_order_acquire)) promise_locked(s, t, true, true, false);
}

void texprep_rerequest(Texture* t) {
    PrepState& s = st();
    std::unique_lock lock(s.mutex);
    if (!s.on) return;
    ++s.kept;
    const uint32_t generation = t->write_generation.load(std::memory_order_acquire);
    auto it = s.entries.find(t);
    const State state = it == s.entries.end() ? kNone : it->second.state;
    const bool current = state != kNone && it->second.generation == generation;
    if (state == kFinished && current) return hand_over(lock, t);
    if ((state == kRunning && current) || state == kScheduled || state == kQueued) return;
    // Also reached by a job running on older content; promise_locked then just marks it to run
    // again.
    if (!t->finalized.load(std::memory_order_acquire)) promise_locked(s, t, true, true, true);
}

uint64_t standins_kept() {
    return locked([](PrepState& s) { return s.kept; });
}

// Gets rid of finished results that hold staging buffers. New staging is refused first, then
// running jobs get up to 5 seconds to end. Finished results without a buffer stay, as do queued
// jobs.
void drain_texprep_results() {
    PrepState& s = st();
    std::unique_lock lock(s.mutex);
    s.staging_off = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto running = [&] {
        for (auto& [t, e] : s.entries)
            if (e.state == kRunning) return true;
        return false;
    };
    while (running() && s.done.wait_until(lock, until) != std::cv_status::timeout) {
    }
    for (auto it = s.entries.begin(); it != s.entries.end();) {
        if (it->second.state == kFinished && it->second.staging.buffer) {
            s.held -= it->second.cost;
            free_staging(it->second.staging);
            it = s.entries.erase(it);
        } else {
            ++it;
        }
    }
}

uint64_t tex_prep_wait_for(int64_t ms, bool configured, bool standins) {
    if (!configured) ms = standins ? 2 : 5000;
    return uint64_t(std::clamp<int64_t>(ms, 0, 5000)) * 1000000ull;
}

// Read from the settings once. It does not call async_standin, so it never touches the mutex.
uint64_t tex_prep_wait() {
    static const uint64_t ns = [] {
        const std::string v = get_string("nvn", "tex_async", "standin");
        const bool standins = !(v == "off" || v == "0" || v == "false" || v == "sync");
        const std::string ms = get_string("nvn", "tex_prep_wait_ms", "");
        return tex_prep_wait_for(ms.empty() ? 0 : get_int("nvn", "tex_prep_wait_ms", 0), !ms.empty(),
                                 standins);
    }();
    return ns;
}

} // namespace zelk::nvn
