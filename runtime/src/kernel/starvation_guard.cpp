/*
 * Runs a background thread that looks for guest threads the host keeps ready without running them,
 * and raises their priority for a while. On each poll guard_main() samples the tasks of the
 * process, passes each guest thread's sample to guard_step(), and carries out the Boost or Restore
 * that comes back. guard_step() only updates its record and touches no thread. A ring of CPU-time
 * snapshots lets the report name who used the processors meanwhile. Starting and stopping go
 * through one shared state, under its mutex.
 */
#include "kernel/starvation_guard.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "kernel/host_sched_policy.h"
#include "kernel/kthread.h"
#include "kernel/thread_placement.h"
#include "platform/thread_info.h"
#include "platform/thread_sched.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace zelk::kernel {
namespace {

// mutex covers stop and thread; source has a mutex of its own, so changing it does not wait for a
// start or stop. boosts is atomic because the gauge reads it from other threads.
struct GuardState {
    std::mutex mutex;
    std::condition_variable cv;
    std::thread thread;
    bool stop = false;
    std::atomic<uint64_t> boosts{0};
    std::mutex source_mutex;
    GuardThreadSource source;
};

GuardState& guard() {
    // Not freed on purpose: the guard thread and the gauge may still use it during exit, and
    // destroying a std::thread that is still running would end the process with std::terminate.
    static GuardState* s = new GuardState;
    return *s;
}

// Registers the gauge during static initialisation; guard() builds its state on first use, so the
// order of initialisation does not matter.
struct GaugeSetup {
    GaugeSetup() {
        register_gauge("kernel.starvation_boosts",
                       [] { return static_cast<int64_t>(guard().boosts.load()); });
    }
} g_gauge_setup;

std::vector<GuardThread> kernel_threads() {
    std::vector<GuardThread> out;
    for (const std::shared_ptr<KThread>& t : snapshot_threads()) {
        // Leaves out threads that have not started, have exited or have no host thread to sample.
        if (!t || !t->started || t->exited.load() || !t->host_thread || !t->host_thread_id) continue;
        GuardThread g;
        g.host_tid = t->host_thread_id;
        g.name = t->name;
        g.priority = t->priority.load(std::memory_order_relaxed);
        g.core_mask = t->core_mask.load(std::memory_order_relaxed);
        g.last_processor = t->last_processor.load(std::memory_order_relaxed);
        g.boosted = &t->boosted;
        g.host_affinity = &t->host_affinity;
        g.host_priority = &t->host_priority;
        KThread* raw = t.get();
        g.restore = [raw] { apply_thread_placement(*raw); };
        g.while_live = [raw, tid = g.host_tid](const std::function<void()>& f) {
            return while_placed(*raw, tid, f);
        };
        // Keeps the KThread alive as long as this entry: the pointers above and both lambdas refer
        // into it without owning it.
        g.keep = t;
        out.push_back(std::move(g));
    }
    return out;
}

std::vector<GuardThread> current_threads() {
    GuardState& s = guard();
    GuardThreadSource source;
    {
        std::lock_guard<std::mutex> lock(s.source_mutex);
        // Copied under the lock and called without it, so a source may take locks of its own or
        // replace itself without a deadlock.
        source = s.source;
    }
    return source ? source() : kernel_threads();
}

uint64_t tick_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

std::string host_thread_label(uint64_t tid) {
    for (const HostThreadSlot& slot : list_host_threads())
        if (slot.thread_id == tid && !slot.name.empty()) return slot.name;
    std::string comm = platform::os_thread_name(tid);
    if (!comm.empty()) return comm;
    return "host thread " + std::to_string(tid);
}

template <typename Name>
std::string busiest(const std::unordered_map<uint64_t, uint64_t>& oldest,
                    const std::unordered_map<uint64_t, uint64_t>& newest, size_t count, Name name_of) {
    std::vector<std::pair<uint64_t, uint64_t>> growth;
    for (const auto& [id, ns] : newest) {
        // An id without an older value has no growth to measure. One whose time went down is left
        // out too, as the unsigned difference would wrap.
        auto it = oldest.find(id);
        if (it != oldest.end() && ns > it->second) growth.emplace_back(id, ns - it->second);
    }
    std::stable_sort(growth.begin(), growth.end(), [](const auto& a, const auto& b) {
        // Equal times are ordered by id, because the order of the hash map is arbitrary.
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (growth.empty()) return "none";
    std::string out;
    char buf[64];
    for (size_t i = 0; i < growth.size() && i < count; ++i) {
        // Nanoseconds to whole milliseconds: a growth of 30000000 prints as 30, giving a list such
        // as "a 30, b 12".
        std::snprintf(buf, sizeof buf, " %.0f", static_cast<double>(growth[i].second) / 1e6);
        out += (i ? ", " : "") + name_of(growth[i].first) + buf;
    }
    return out;
}

void boost(const GuardThread& t) {
    int err = 0;
    auto calls = [&] {
        // With the core model on, the thread may run on the whole pool. Both recorded values
        // change only if the host accepted the call, so they keep matching the host's state.
        ConsoleCoreModel model = console_core_model();
        if (model.enabled && model.pool) {
            if (platform::set_thread_affinity(t.host_tid, model.pool) == 0 && t.host_affinity)
                t.host_affinity->store(model.pool, std::memory_order_relaxed);
        }
        err = platform::set_thread_priority(t.host_tid, 15);
        if (!err && t.host_priority) t.host_priority->store(15, std::memory_order_relaxed);
    };
    // A thread that ended since the poll has no host thread to boost any more.
    if (t.while_live) {
        if (!t.while_live(calls)) return;
    } else {
        calls();
    }
    // One warning per run is enough, as a refusal would most likely repeat at each boost.
    static std::atomic<bool> refused_logged{false};
    if (err && !refused_logged.exchange(true))
        log_message(LOG_WARN, "sched",
                    "starvation guard: the system refused time-critical priority for %s (error %d): boosts "
                    "only widen "
                    "the affinity",
                    t.name.c_str(), err);
    // Set even if the priority was refused; yield_thread() then pauses instead of giving the
    // processor away.
    if (t.boosted) t.boosted->store(1, std::memory_order_relaxed);
}

void guard_main(GuardParams params) {
    set_current_thread_name("starve-guard");
    register_host_thread("starve-guard", nullptr, 0);
    platform::set_thread_priority(platform::current_thread_id(), 2);
    GuardState& s = guard();
    uint64_t pid = platform::self_process_id();
    std::unordered_map<uint64_t, GuardRecord> records;
    std::deque<GuardSnapshot> ring;
    bool any_ready = true;
    ReportLimiter limiter;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            // The idle period applies only in lean mode, after a poll that found nothing ready or
            // boosted. any_ready starts as true, so the first wait is a short one.
            int wait_ms = (any_ready || !params.lean) ? params.poll_ms : params.idle_ms;
            // The predicate catches a stop that was set before this wait began. The lock is
            // dropped at the end of the block, so the scan below does not hold up a start or stop.
            s.cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return s.stop; });
            if (s.stop) return;
        }
        std::vector<platform::TaskSample> tasks = platform::read_process_tasks("/proc", pid, false);
        if (tasks.empty()) {
            any_ready = false;
            continue;
        }
        GuardSnapshot snap;
        for (const platform::ProcessSample& p : platform::read_processes("/proc", pid, !params.lean)) {
            snap.process_ns[p.pid] = p.cpu_ns;
            if (!p.name.empty()) snap.names[p.pid] = p.name;
        }
        std::unordered_map<uint64_t, const platform::TaskSample*> index;
        for (const platform::TaskSample& t : tasks) {
            snap.thread_ns[t.tid] = t.run_ns;
            // Points into tasks, which must stay unchanged until this round is over.
            index[t.tid] = &t;
        }
        ring.push_back(std::move(snap));
        // Keeps threshold snapshots, which span threshold - 1 periods: 3 snapshots at 50 ms cover
        // 100 ms, the same stretch as the (r.ready - 1) * poll_ms in the report.
        while (ring.size() > static_cast<size_t>(params.threshold))
            ring.pop_front();

        any_ready = false;
        for (const GuardThread& t : current_threads()) {
            GuardRecord& r = records[t.host_tid];
            auto it = index.find(t.host_tid);
            const platform::TaskSample* sample = it == index.end() ? nullptr : it->second;
            GuardAction action = guard_step(r, sample, params, &any_ready);
            if (action == GuardAction::Restore) {
                if (t.boosted) t.boosted->store(0, std::memory_order_relaxed);
                if (t.restore) t.restore();
            } else if (action == GuardAction::Boost) {
                // Has to come before boost(), which overwrites the recorded affinity with the
                // pool.
                std::string description = describe_host_placement(
                    t.host_tid, t.host_affinity ? t.host_affinity->load() : 0, t.last_processor);
                boost(t);
                uint64_t number = s.boosts.fetch_add(1) + 1;
                uint64_t suppressed = 0;
                // Only the line is dropped; the boost has been made and counted, so the numbers in
                // the log can jump.
                if (!limiter.allow(tick_ms(), &suppressed)) continue;
                if (suppressed)
                    log_message(LOG_WARN, "sched", "(%llu more starvation boosts since the last line)",
                                static_cast<unsigned long long>(suppressed));
                // Names matter only for the report, so a lean run reads them here, once the
                // limiter has let the line through.
                if (params.lean)
                    for (const auto& [p, ns] : ring.back().process_ns) {
                        (void)ns;
                        std::string name = platform::read_process_name("/proc", p);
                        if (!name.empty()) ring.back().names[p] = name;
                    }
                report_starved(t, description, (r.ready - 1) * params.poll_ms, ring.front(), ring.back(),
                               number);
            }
        }
    }
}

} // namespace

GuardParams guard_params(int64_t starvation_ms, int64_t poll_ms, int64_t idle_poll_ms, bool lean) {
    GuardParams p;
    p.poll_ms = static_cast<int>(std::clamp<int64_t>(poll_ms, 10, 1000));
    int64_t ms = std::max<int64_t>(starvation_ms, 1);
    // Rounded up to whole polls: 100 ms at 50 ms gives 2, and 120 ms gives 3.
    p.polls = static_cast<int>((ms + p.poll_ms - 1) / p.poll_ms);
    // One more than polls, because the first ready sample only sets the run time that later ones
    // are compared with.
    p.threshold = p.polls + 1;
    // Kept between poll_ms and 1000, so idle polling is not faster than normal polling.
    p.idle_ms = idle_poll_ms > 1000 ? 1000 : static_cast<int>(std::max<int64_t>(idle_poll_ms, p.poll_ms));
    // 450 ms rounded up to whole polls: (50 + 449) / 50 = 9.
    p.boost_polls = std::max(1, (p.poll_ms + 449) / p.poll_ms);
    p.lean = lean;
    return p;
}

GuardAction guard_step(GuardRecord& r, const platform::TaskSample* sample, const GuardParams& params,
                       bool* any_ready) {
    if (!sample) {
        // A thread without a sample loses its history, so a later thread that gets the same id
        // starts from zero.
        r = GuardRecord{};
        return GuardAction::None;
    }
    // State R covers running and waiting for a processor. The system adds a thread's
    // run-queue wait only when it gets a processor again, so a thread starved right now shows
    // R with a run time that stays flat; one that ran since the last poll starts over at 1.
    int ready = 0;
    // With threshold 3, a new record that sees state R at run time 10 three times counts 1, 2, 3
    // and is boosted on the third poll. Another state resets the count to 0.
    if (sample->state == 'R') ready = sample->run_ns == r.run_ns ? r.ready + 1 : 1;
    r.ready = ready;
    r.run_ns = sample->run_ns;
    r.wait_ns = sample->wait_ns;
    if (ready > 0) *any_ready = true;
    if (r.boosted) {
        // A boost also counts as activity, which keeps the polls at poll_ms; at the idle period
        // the same number of polls would last longer.
        r.boost_polls += 1;
        *any_ready = true;
        if (r.boost_polls < params.boost_polls) return GuardAction::None;
        r.boosted = false;
        // Starts over, so another boost needs a full new window without running.
        r.ready = 0;
        return GuardAction::Restore;
    }
    if (ready >= params.threshold) {
        r.boosted = true;
        r.boost_polls = 0;
        return GuardAction::Boost;
    }
    return GuardAction::None;
}

std::string busiest_threads(const GuardSnapshot& oldest, const GuardSnapshot& newest, size_t count,
                            const std::function<std::string(uint64_t)>& name_of) {
    return busiest(oldest.thread_ns, newest.thread_ns, count, name_of);
}

std::string busiest_processes(const GuardSnapshot& oldest, const GuardSnapshot& newest, size_t count) {
    return busiest(oldest.process_ns, newest.process_ns, count, [&](uint64_t pid) -> std::string {
        if (pid == 0) return "idle";
        auto it = newest.names.find(pid);
        if (it == newest.names.end() || it->second.empty()) return "pid " + std::to_string(pid);
        std::string name = it->second;
        // Works per byte, so a character of two bytes in UTF-8 becomes two question marks.
        for (char& c : name)
            if (static_cast<unsigned char>(c) > 127) c = '?';
        return name;
    });
}

// Lets one line through per second. Calls at 5000, 5400, 5900 and 6000 ms: the first passes, two
// are held back, and the last passes with *suppressed = 2. *suppressed is written only when the
// answer is true.
bool ReportLimiter::allow(uint64_t now_ms, uint64_t* suppressed) {
    if (any_ && now_ms - last_ms_ < 1000) {
        ++suppressed_;
        return false;
    }
    *suppressed = suppressed_;
    suppressed_ = 0;
    any_ = true;
    last_ms_ = now_ms;
    return true;
}

std::string describe_host_placement(uint64_t host_tid, uint64_t host_affinity, int32_t last_processor) {
    int ideal = recorded_ideal_processor(host_tid);
    char ideal_text[24];
    if (ideal < 0)
        std::snprintf(ideal_text, sizeof ideal_text, "?");
    else
        std::snprintf(ideal_text, sizeof ideal_text, "0:%d", ideal);
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "host affinity 0x%llx, ideal processor %s, last ran on processor %d (at its last SVC)",
                  static_cast<unsigned long long>(host_affinity), ideal_text, last_processor);
    return buf;
}

void report_starved(const GuardThread& t, const std::string& description, int ready_ms,
                    const GuardSnapshot& oldest, const GuardSnapshot& newest, uint64_t boost_number) {
    std::string threads = busiest_threads(oldest, newest, 5, host_thread_label);
    std::string processes = busiest_processes(oldest, newest, 3);
    log_message(LOG_WARN, "sched",
                "starved: %s (console cores 0x%llx, band %s; %s) was ready for %d ms without running: "
                "boosted for %d ms "
                "(boost %llu). CPU ms in that window: busiest threads of this process: %s; busiest other "
                "processes: %s",
                t.name.c_str(), static_cast<unsigned long long>(t.core_mask),
                priority_name(host_thread_priority(t.priority)), description.c_str(), ready_ms, 450,
                static_cast<unsigned long long>(boost_number), threads.c_str(), processes.c_str());
}

// Takes effect at the next poll, and an empty source brings back kernel_threads(). A poll already
// under way may still call its copy of the old source after this returns, so what that source uses
// must live on.
void set_guard_thread_source(GuardThreadSource source) {
    std::lock_guard<std::mutex> lock(guard().source_mutex);
    guard().source = std::move(source);
}

uint64_t starvation_boosts() {
    return guard().boosts.load();
}

void start_starvation_guard() {
    if (!get_bool("sched", "starvation_guard", true)) {
        log_message(LOG_INFO, "sched",
                    "[sched] starvation_guard = 0: guest threads the host leaves ready are not aged");
        return;
    }
    GuardState& s = guard();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A second start while the guard runs changes nothing; new settings need a stop first.
    if (s.thread.joinable()) return;
    GuardParams p = guard_params(
        get_int("sched", "starvation_ms", 100), get_int("sched", "starvation_poll_ms", 50),
        get_int("sched", "starvation_idle_poll_ms", 200), get_bool("sched", "starvation_lean", true));
    // Clears what an earlier stop left behind, before the new thread can look at it.
    s.stop = false;
    s.thread = std::thread(guard_main, p);
    log_message(
        LOG_INFO, "sched",
        "starvation guard on: a guest thread ready for %d ms without running (polled every %d ms%s) is "
        "boosted "
        "to top priority on the whole processor pool for %d ms (debug note 422)",
        p.polls * p.poll_ms, p.poll_ms,
        p.lean ? ", every starvation_idle_poll_ms while nothing is ready: [sched] starvation_lean" : "", 450);
}

void stop_starvation_guard() {
    GuardState& s = guard();
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.thread.joinable()) return;
        s.stop = true;
        // Moved out under the lock, so of two callers only one joins. The join itself happens
        // without the lock, since guard_main() needs the mutex to see stop and would otherwise
        // wait forever.
        t = std::move(s.thread);
    }
    s.cv.notify_all();
    t.join();
}

} // namespace zelk::kernel
