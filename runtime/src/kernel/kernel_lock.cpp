// The kernel lock, waking and waiting, and the event and wait system calls.
#include "kernel/kernel_lock.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/run_mode.h"
#include "core/title_profile.h"
#include "guest/memory_regions.h"
#include "kernel/handle_table.h"
#include "kernel/kthread.h"
#include "kernel/occupancy_reports.h"
#include "kernel/process_svc.h"
#include "kernel/virtual_waits.h"
#include "kernel/wait_queues.h"
#include "kernel/wait_stats.h"
#include "platform/clock.h"
#include "platform/processor.h"
#include "platform/sync.h"
#include "platform/thread_info.h"
#include "platform/threads.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>

namespace zelk::kernel {
namespace {

// Blocks and wakes threads under one mutex, g_kernel, which also guards the four wait queues. A
// thread that must block lists itself in a queue under the lock, then sleeps on its own wake_seq
// word with the lock released. A waker picks waiters under the lock and moves that word; by
// default the wake is held in a per-thread list until the waker has released the lock. Waits for a
// handover end when the waiter's woken flag is set, while handle waits are only nudged and test
// their objects again. The system calls take arguments from the guest's x registers and leave
// their results there.
constexpr uint32_t kResultBadHandle = 0xE401;
constexpr uint32_t kResultUnreadable = 0xE601;
constexpr uint32_t kResultTimedOut = 0xEA01;
constexpr uint32_t kResultCancelled = 0xEC01;
constexpr uint32_t kResultTooManyHandles = 0xEE01;
constexpr uint32_t kResultInvalidState = 0xFA01;
constexpr uint32_t kResultNoEventHandle = 0xD201;
constexpr uint32_t kMaxWaitHandles = 64;
// As a millisecond count this becomes a futex wait without a limit; remaining_ms stays below it,
// so a finite wait cannot turn into an endless one.
constexpr uint32_t kForever = 0xFFFFFFFFu;

// Not recursive: a thread that already holds it must not call lock_kernel again.
std::mutex g_kernel;
// Counts this thread's own holds. It stays raised while kthread_wait or a spin drops the mutex for
// a moment, so it tells that the thread is inside a locked section, not that the mutex is taken
// right now.
thread_local int t_held = 0;
// Waiters to wake once the lock is released. The references keep them alive until then, even if a
// waiter sees itself woken and ends first.
thread_local std::vector<std::shared_ptr<KThread>> t_deferred;
thread_local std::shared_ptr<KThread> t_host_waiter;

// Never destroyed: guest threads may still wait while the process's destructors run.
struct Queues {
    // Keyed by an object's wait_key(); the queues below take 64-bit keys.
    WaitQueues<const void*> sync;
    WaitQueues<uint64_t> mutex, cv, address;
};
// The references below are bound from this one, so it has to be defined, and thereby initialised,
// before them.
Queues& g_queues = *new Queues;
WaitQueues<const void*>& g_sync = g_queues.sync;
WaitQueues<uint64_t>& g_mutex = g_queues.mutex;
WaitQueues<uint64_t>& g_cv = g_queues.cv;
WaitQueues<uint64_t>& g_address = g_queues.address;
size_t g_sync_threads = 0; // threads in WaitSynchronization (each may be listed under several keys)

// Statistics only, hence the relaxed updates: sync waiters woken, sync waiters left asleep, and
// wakes put off until after the unlock.
std::atomic<uint64_t> g_sync_wakes{0}, g_sync_skipped{0}, g_after_unlock{0};

// Settings read once at first use: -1 not read yet, then 0 or 1.
std::atomic<int> g_per_object{-1}, g_wake_after_unlock{-1};

// Two threads may both find -1 and read the setting; they normally store the same value, so no
// lock is needed. A key that is not configured counts as true.
bool once_setting(std::atomic<int>& slot, const char* key) {
    int v = slot.load(std::memory_order_acquire);
    if (v < 0) {
        v = get_bool("kernel", key, true) ? 1 : 0;
        slot.store(v, std::memory_order_release);
    }
    return v != 0;
}

// Written before g_pump, whose release store publishes it; a reader that acquires the pump also
// sees the thread it belongs to.
std::atomic<uint64_t> g_pump_thread{0};
std::atomic<WaitPump> g_pump{nullptr};

// Pairs with the release store in wake_waiter: whoever sees the flag also sees the wake_result
// written before it.
uint8_t load_woken(const KThread* w) {
    return __atomic_load_n(&w->woken, __ATOMIC_ACQUIRE);
}

// Moves the waiter's wake word and wakes it if it sleeps there. The caller holds a reference: a
// mutex waiter returns from its wait, without the kernel lock, as soon as it sees itself woken.
// The word moves before `sleeping` is read and the waiter sets `sleeping` before it reads the
// word, so either the waiter sees the move or this sees the sleeper.
void wake_now(KThread* waiter) {
    waiter->wake_seq.fetch_add(1, std::memory_order_seq_cst);
    if (waiter->sleeping.load(std::memory_order_seq_cst)) platform::futex_wake(&waiter->wake_seq, 1);
}

// Runs with the kernel lock released. The list is taken out of the thread-local first, so the loop
// walks a vector that nothing else can add to.
void perform_deferred() {
    if (t_deferred.empty()) return;
    std::vector<std::shared_ptr<KThread>> wakes;
    wakes.swap(t_deferred);
    for (auto& t : wakes)
        wake_now(t.get());
    wakes.clear();
    // The storage serves the next wakes (no allocation a wake); no thread-local is added for it,
    // the library's initial-exec block must stay small enough to be loaded late.
    if (t_deferred.empty()) t_deferred.swap(wakes);
}

// A wake is put off only when a reference can keep the waiter alive, this thread is in a locked
// section and the setting allows it. Otherwise the word moves at once, if need be under the lock.
void wake_held(std::shared_ptr<KThread> ref, KThread* waiter) {
    if (ref && t_held > 0 && once_setting(g_wake_after_unlock, "wake_after_unlock")) {
        t_deferred.push_back(std::move(ref));
        g_after_unlock.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    wake_now(waiter);
}

// Sleeps on the waiter's wake word until a wake moves it (or timeout_ns, negative: no limit),
// kernel lock not held. False on a timeout.
bool sleep_on_wake_word(KThread* waiter, int64_t timeout_ns) {
    waiter->sleeping.store(1, std::memory_order_seq_cst);
    // The word is read before woken is tested. If it reads 7 and a waker then sets woken and moves
    // it to 8, either the test sees the flag or the futex finds 8 instead of 7 and does not sleep.
    uint32_t seq = waiter->wake_seq.load(std::memory_order_seq_cst);
    bool woke = load_woken(waiter) || platform::futex_wait(&waiter->wake_seq, seq, timeout_ns);
    waiter->sleeping.store(0, std::memory_order_relaxed);
    return woke;
}

// -1 while the kernel lock is held elsewhere.
int64_t list_gauge(const size_t& count) {
    // Taken directly rather than through lock_kernel, so a gauge neither waits for the lock nor
    // changes the held count.
    if (!g_kernel.try_lock()) return -1;
    int64_t n = static_cast<int64_t>(count);
    g_kernel.unlock();
    return n;
}
// For the queues; a plain size_t still goes to the function above, as a non-template wins over an
// equally good template.
template <typename Queues> int64_t list_gauge(const Queues& q) {
    if (!g_kernel.try_lock()) return -1;
    int64_t n = static_cast<int64_t>(q.size());
    g_kernel.unlock();
    return n;
}

// The value has no use of its own: its initialiser registers the gauges while the library's
// statics are set up.
const bool g_gauges = [] {
    register_gauge("kernel.waiters_sync", [] { return list_gauge(g_sync_threads); });
    register_gauge("kernel.waiters_mutex", [] { return list_gauge(g_mutex); });
    register_gauge("kernel.waiters_cv", [] { return list_gauge(g_cv); });
    register_gauge("kernel.waiters_addr", [] { return list_gauge(g_address); });
    register_gauge("kernel.sync_wakes", [] { return static_cast<int64_t>(sync_wakes()); });
    register_gauge("kernel.sync_wakes_skipped", [] { return static_cast<int64_t>(sync_wakes_skipped()); });
    register_gauge("kernel.wakes_after_unlock", [] { return static_cast<int64_t>(wakes_after_unlock()); });
    return true;
}();

// Rounds up, so 1 ns left gives 1 ms and 1000001 ns gives 2; rounding down would make a wait loop
// run without sleeping at the end. A longer wait than the cap is simply resumed, since callers
// work out the remaining time again on each round.
uint32_t remaining_ms(int64_t remaining_ns) {
    int64_t ms = (remaining_ns + 999999) / 1000000;
    return static_cast<uint32_t>(std::min<int64_t>(ms, 0x7FFFFFFE));
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// While the sampler runs, only an acquisition that finds the lock taken goes through the counted
// path.
void lock_kernel() {
    if (!occupancy_sampler_running()) {
        g_kernel.lock();
    } else if (!g_kernel.try_lock()) {
        lock_kernel_counted([] { g_kernel.lock(); });
    }
    ++t_held;
}

// The deferred wakes come after the mutex is free, so the woken threads do not run straight into a
// lock this thread still holds.
void unlock_kernel() {
    --t_held;
    g_kernel.unlock();
    perform_deferred();
}

bool kernel_lock_held() {
    return t_held > 0;
}

// On success the caller owes an unlock_kernel, as after lock_kernel.
bool try_lock_kernel() {
    if (!g_kernel.try_lock()) return false;
    ++t_held;
    return true;
}

// This and the next three hand out the live queues, not copies; the caller needs the kernel lock
// while it uses them.
WaitQueues<const void*>& sync_waiters() {
    return g_sync;
}
WaitQueues<uint64_t>& mutex_waiters() {
    return g_mutex;
}
WaitQueues<uint64_t>& cv_waiters() {
    return g_cv;
}
WaitQueues<uint64_t>& address_waiters() {
    return g_address;
}

// A thread without a KThread gets a stand-alone one on its first wait and keeps it until it ends,
// so the waiting code needs no second path for host threads.
KThread* current_waiter() {
    if (KThread* t = current_kthread()) return t;
    if (!t_host_waiter) {
        t_host_waiter = std::make_shared<KThread>();
        t_host_waiter->name = platform::current_thread_name();
        // A deferred wake holds the waiter through this reference.
        t_host_waiter->self = t_host_waiter;
    }
    return t_host_waiter.get();
}

// mask & (mask - 1) drops the lowest set bit: 0100 becomes 0, one processor, where spinning could
// keep the waker from running; 0110 leaves 0100, so there is a choice. An affinity of 0 counts as
// no restriction.
bool spinning_may_pay() {
    uint64_t mask = platform::current_thread_affinity();
    return mask == 0 || (mask & (mask - 1)) != 0;
}

// Moves the wake word but leaves woken alone, so the waiter gets up, tests its condition and may
// go back to sleep.
void wake_thread(KThread* waiter) {
    wake_held(waiter->self.lock(), waiter);
}

void wake_waiter(KThread* waiter) {
    // Referenced before woken is set: from then on the waiter may leave its wait and end.
    std::shared_ptr<KThread> ref = waiter->self.lock();
    // Must come before the release store of woken, since the waiter may read it without the kernel
    // lock as soon as it sees the flag.
    waiter->wake_result = 0;
    __atomic_store_n(&waiter->woken, 1, __ATOMIC_RELEASE);
    note_wake_time(waiter);
    if (waiter->occupancy_class == kOccMain && occupancy_sampler_running())
        note_main_waker(current_kthread());
    wake_held(std::move(ref), waiter);
}

// Called with the kernel lock held and returns with it held. A return proves nothing: it may be a
// wake, a timeout, the pump's turn or the early exit below, so callers loop over their own
// condition.
void kthread_wait(KThread* waiter, uint32_t ms) {
    if (!t_deferred.empty()) {
        // Wake the others outside the lock, then return as a spurious wake: every caller checks
        // its condition again under the lock before it sleeps.
        g_kernel.unlock();
        perform_deferred();
        g_kernel.lock();
        return;
    }
    // The wake word is read under the lock, so a wake decided after this point moves it.
    waiter->sleeping.store(1, std::memory_order_seq_cst);
    uint32_t seq = waiter->wake_seq.load(std::memory_order_seq_cst);
    WaitPump pump = wait_pump_for_caller();
    // The pump's thread sleeps at most 10 ms at a time, even when asked to wait forever, so that
    // the pump keeps running during a long wait.
    uint32_t limit = pump ? std::min<uint32_t>(ms, 10) : ms;
    g_kernel.unlock();
    bool woke = platform::futex_wait(&waiter->wake_seq, seq,
                                     limit == kForever ? -1 : static_cast<int64_t>(limit) * 1000000);
    if (pump && !woke) {
        // The pump runs without the mutex, so the count has to agree; otherwise a wake it makes
        // outside the lock would be put off as if the lock were held.
        --t_held;
        pump();
        ++t_held;
    }
    g_kernel.lock();
    waiter->sleeping.store(0, std::memory_order_relaxed);
}

// Whole seconds and the rest are scaled apart, because t * 1000000000 would soon overflow 64 bits.
// With f = 10 and t = 25: 2 s give 2000000000, the rest 5 gives 500000000, together 2.5 s.
int64_t guest_clock_ns() {
    uint64_t t = guest_ticks();
    uint64_t f = guest_tick_frequency();
    return static_cast<int64_t>(t / f * 1000000000ull + t % f * 1000000000ull / f);
}

// Lock held on entry and on return, though released while spinning or sleeping. A negative timeout
// means no limit; false means the time ran out before woken was set.
bool wait_for_wake(KThread* waiter, int64_t timeout_ns, int kind) {
    int64_t deadline = timeout_ns >= 0 ? timeout_ns + guest_clock_ns() : 0;
    if (load_woken(waiter)) return true;
    const KernelSpinSettings& s = read_kernel_spin_settings();
    bool stats = s.wait_stats > 0;
    // An empty spin_threads list lets every thread spin; otherwise only those marked
    // spins_before_sleeping do.
    bool may_spin = s.spin_ticks > 0 && (s.spin_threads.empty() || waiter->spins_before_sleeping) &&
                    timeout_ns != 0 && spinning_may_pay();
    uint64_t t0 = stats || may_spin ? platform::perf_counter() : 0;
    bool spin_catch = false;
    bool sampling = occupancy_sampler_running();
    if (sampling) occupancy_block_begin(*waiter, kind);
    if (timeout_ns != 0 && may_spin) {
        uint64_t end = t0 + s.spin_ticks;
        // Keeps the spin within a short timeout. At 10 MHz a timeout of 10000 ns is 100 ticks, so
        // a 300-tick spin is cut to 100. The upper bound also keeps the product small.
        if (timeout_ns >= 1 && timeout_ns <= 999999999) {
            uint64_t limit =
                t0 + static_cast<uint64_t>(timeout_ns) * platform::perf_frequency() / 1000000000ull;
            end = std::min(end, limit);
        }
        g_kernel.unlock(); // the held count stays: this thread takes the lock straight back
        // The plain unlock does not deliver deferred wakes; without this call the threads they are
        // for would wait out the whole spin.
        perform_deferred();
        while (!load_woken(waiter) && platform::perf_counter() < end)
            __builtin_ia32_pause();
        g_kernel.lock();
        spin_catch = load_woken(waiter);
    }
    bool woken = true;
    if (!load_woken(waiter)) {
        if (timeout_ns < 0) {
            // Lists the wait for as long as the loop runs; leaving the block ends the listing.
            VirtualWait listed(waiter, kNoVirtualDeadline, 0);
            while (!load_woken(waiter))
                kthread_wait(waiter, kForever);
        } else {
            VirtualWait listed(timeout_ns > 0 ? waiter : nullptr, virtual_ticks_at_ns(deadline),
                               real_due_in(timeout_ns));
            // The flag is tested before the time, so a wake that arrives together with the
            // deadline still counts as a wake.
            while (!load_woken(waiter)) {
                int64_t remaining = deadline - wait_clock_ns();
                if (remaining < 1) {
                    woken = false;
                    break;
                }
                kthread_wait(waiter, remaining_ms(remaining));
                if (listed.active() && !load_woken(waiter)) advance_virtual_clock_when_all_blocked();
            }
        }
        if (sampling) occupancy_block_end(*waiter);
        if (stats) record_wait(waiter, kind, t0, spin_catch, woken, !spin_catch && woken);
        return woken;
    }
    // Reached when the wake arrived during the spin or before the lock was taken back, so the
    // thread never slept.
    if (sampling) occupancy_block_end(*waiter);
    if (stats) record_wait(waiter, kind, t0, spin_catch, true, false);
    return true;
}

// Enters with the lock held and returns without it. After the unlock the thread relies only on
// atomics in its KThread, which saves taking the lock again just to release it.
void wait_for_wake_and_unlock(KThread* waiter, int kind) {
    const KernelSpinSettings& s = read_kernel_spin_settings();
    // Statistics, occupancy samples and deterministic runs keep their books of the wait under
    // the lock, and the pump's thread must run the pump while it sleeps: those take the lock back.
    if (load_woken(waiter) || s.wait_stats > 0 || occupancy_sampler_running() || deterministic_run() ||
        wait_pump_for_caller()) {
        wait_for_wake(waiter, -1, kind);
        unlock_kernel();
        return;
    }
    bool multi = spinning_may_pay();
    bool may_spin = s.spin_ticks > 0 && (s.spin_threads.empty() || waiter->spins_before_sleeping) && multi;
    bool may_poll =
        s.lock_spin_ticks > 0 && (s.lock_spin_threads.empty() || waiter->polls_held_mutexes) && multi;
    // Marked under the lock that queued it, so the unlock that hands the word to the thread
    // before it in line always finds it ready to be woken ahead.
    if (may_poll) waiter->lock_sleep.store(1, std::memory_order_seq_cst);
    unlock_kernel();
    auto poll = [&](uint64_t ticks) {
        uint64_t end = platform::perf_counter() + ticks;
        while (!load_woken(waiter) && platform::perf_counter() < end)
            __builtin_ia32_pause();
    };
    if (may_spin) poll(s.spin_ticks);
    // lock_sleep is 1 while the thread may be woken ahead, 2 once wake_ahead has done so, and 0
    // otherwise. A wake ahead does not set woken: the thread polls for up to lock_spin_ticks,
    // expecting the handover, and marks itself and sleeps again if it does not come.
    while (!load_woken(waiter)) {
        if (may_poll) waiter->lock_sleep.store(1, std::memory_order_seq_cst);
        sleep_on_wake_word(waiter, -1);
        if (waiter->lock_sleep.exchange(0, std::memory_order_seq_cst) == 2) poll(s.lock_spin_ticks);
    }
    waiter->lock_sleep.store(0, std::memory_order_relaxed); // woken in the first spin
}

bool wake_ahead(KThread* waiter) {
    uint8_t asleep = 1;
    // Only the change from 1 to 2 wakes, so a second call, or one for a waiter that is not marked,
    // returns false and does nothing.
    if (!waiter->lock_sleep.compare_exchange_strong(asleep, 2, std::memory_order_seq_cst)) return false;
    wake_thread(waiter);
    return true;
}

// Takes the kernel lock itself, so the caller must not hold it. A null key, or per_object_wakes
// turned off, wakes the waiters of every object; they find their own objects unsignalled and sleep
// on.
void wake_sync_waiters(const void* key) {
    bool per_object = key && once_setting(g_per_object, "per_object_wakes");
    lock_kernel();
    size_t woken = 0;
    auto wake = [&](KThread* w) {
        ++woken;
        wake_thread(w);
    };
    if (per_object)
        g_sync.for_each(key, wake);
    else
        g_sync.for_all(wake);
    g_sync_wakes.fetch_add(woken, std::memory_order_relaxed);
    // With 5 threads waiting and 2 woken, 3 are counted as skipped. The test keeps the unsigned
    // difference from wrapping, as a thread can be listed more than once.
    if (g_sync_threads > woken) g_sync_skipped.fetch_add(g_sync_threads - woken, std::memory_order_relaxed);
    unlock_kernel();
}

// Trims blanks and tabs and drops empty items: "main, ,Basic" gives "main" and "Basic". An empty
// text gives an empty list.
std::vector<std::string> split_name_list(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(at, comma - at);
        size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
        if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
        at = comma + 1;
    }
    return out;
}

// Entries are case-sensitive prefixes: "Basic_Worker" also matches "Basic_Worker3", but not the
// shorter "Basic". An empty list matches nothing here; the waits test for that case themselves.
bool name_matches_list(const std::string& name, const std::vector<std::string>& list) {
    for (const std::string& entry : list)
        if (name.compare(0, entry.size(), entry) == 0) return true;
    return false;
}

static KernelSpinSettings& spin_settings() {
    // Built once, on the first call from any thread; later changes to the configuration have no
    // effect.
    static KernelSpinSettings settings = [] {
        KernelSpinSettings s;
        uint64_t freq = platform::perf_frequency();
        std::string mode = lower(get_string("kernel", "wait_spin", "auto"));
        bool turned_off = false;
        if (mode.empty() || mode == "auto") {
            int cores = platform::read_processor_topology().cores;
            s.wait_spin = cores >= 8;
            log_message(LOG_INFO, "kernel", "[kernel] wait_spin = auto: %s (%d physical cores)",
                        s.wait_spin ? "on" : "off", cores);
        } else {
            // Any text other than these four turns spinning on. The separate flag tells an
            // explicit off from auto deciding against it: on 4 cores auto stops the wait spin but
            // leaves the lock poll at 30 us.
            turned_off = mode == "false" || mode == "0" || mode == "off" || mode == "no";
            s.wait_spin = !turned_off;
        }
        s.spin_us = get_int("kernel", "spin_us", s.wait_spin ? 30 : 0);
        // ArbitrateLock's poll is short and adapts, and stops when the owner sleeps, so it is on
        // for every thread unless waiting spins are turned off.
        s.lock_spin_us = get_int("kernel", "lock_spin_us", turned_off ? 0 : 30);
        // Microseconds to counter ticks: 30 us at 10 MHz is 30 * 10000000 / 1000000 = 300. Zero or
        // a negative value disables the spin.
        s.spin_ticks = s.spin_us > 0 ? static_cast<uint64_t>(s.spin_us) * freq / 1000000 : 0;
        s.lock_spin_ticks = s.lock_spin_us > 0 ? static_cast<uint64_t>(s.lock_spin_us) * freq / 1000000 : 0;
        // The default names apply only with wait_spin on. If it is off and spin_us is set by hand,
        // the list is empty and every thread spins.
        std::string spin_threads =
            get_string("kernel", "spin_threads", s.wait_spin ? "main,Basic_Worker" : "");
        std::string lock_threads = get_string("kernel", "lock_spin_threads", "");
        s.spin_threads = split_name_list(spin_threads);
        s.lock_spin_threads = split_name_list(lock_threads);
        s.wait_stats = get_int("kernel", "wait_stats", 0);
        if (s.lock_spin_ticks > 0)
            log_message(LOG_INFO, "kernel",
                        "ArbitrateLock polls the mutex word up to %lld us while its owner runs ([kernel] "
                        "lock_spin_us), "
                        "threads: %s",
                        static_cast<long long>(s.lock_spin_us),
                        lock_threads.empty() ? "all" : lock_threads.c_str());
        if (s.spin_ticks > 0)
            log_message(
                LOG_INFO, "kernel", "waits spin %lld us before sleeping ([kernel] spin_us), threads: %s",
                static_cast<long long>(s.spin_us), spin_threads.empty() ? "all" : spin_threads.c_str());
        if (s.wait_stats > 0) enable_wait_stats(s.wait_stats);
        return s;
    }();
    return settings;
}

const KernelSpinSettings& read_kernel_spin_settings() {
    return spin_settings();
}

void set_wait_pump(uint64_t host_thread_id, WaitPump pump) {
    // The thread id goes first; the release store of the pump then publishes both.
    g_pump_thread.store(host_thread_id, std::memory_order_relaxed);
    g_pump.store(pump, std::memory_order_release);
}

// Null for every thread but the registered one, so other threads sleep their full time.
WaitPump wait_pump_for_caller() {
    WaitPump pump = g_pump.load(std::memory_order_acquire);
    if (!pump || g_pump_thread.load(std::memory_order_relaxed) != platform::current_thread_id())
        return nullptr;
    return pump;
}

uint64_t sync_wakes() {
    return g_sync_wakes.load(std::memory_order_relaxed);
}
uint64_t sync_wakes_skipped() {
    return g_sync_skipped.load(std::memory_order_relaxed);
}
uint64_t wakes_after_unlock() {
    return g_after_unlock.load(std::memory_order_relaxed);
}

void svc_signal_event(GuestContext* ctx) {
    std::shared_ptr<KEvent> event = lookup_event(static_cast<uint32_t>(ctx->x[0]));
    if (!event) {
        ctx->x[0] = kResultBadHandle;
        return;
    }
    signal_event_state(event->state);
    ctx->x[0] = 0;
}

// Needs neither the kernel lock nor a wake: clearing a signal cannot satisfy a waiter.
void svc_clear_event(GuestContext* ctx) {
    std::shared_ptr<KEvent> event = lookup_event(static_cast<uint32_t>(ctx->x[0]));
    if (!event) {
        ctx->x[0] = kResultBadHandle;
        return;
    }
    event->state->signalled.store(0, std::memory_order_release);
    ctx->x[0] = 0;
}

void svc_reset_signal(GuestContext* ctx) {
    std::shared_ptr<KEvent> event = lookup_event(static_cast<uint32_t>(ctx->x[0]));
    if (!event) {
        ctx->x[0] = kResultBadHandle;
        return;
    }
    // Tests and clears in one step, so when two threads reset the same signal only one gets 0 and
    // the other the invalid state result.
    ctx->x[0] = event->state->signalled.exchange(0, std::memory_order_acq_rel) ? 0 : kResultInvalidState;
}

// Waits until one of the handles is signalled; the lowest index wins if several are. With no
// handles it only ends by timeout or cancellation, which makes it a plain sleep.
void svc_wait_synchronization(GuestContext* ctx) {
    uint64_t array = ctx->x[1];
    uint32_t count = static_cast<uint32_t>(ctx->x[2]);
    int64_t timeout = static_cast<int64_t>(ctx->x[3]);
    // Also bounds the fixed arrays below, so it must come before the copy.
    if (count > kMaxWaitHandles) {
        ctx->x[0] = kResultTooManyHandles;
        return;
    }
    uint32_t handles[kMaxWaitHandles];
    if (count > 0) {
        if (!mem::guest_range_mapped(array, 4ull * count)) {
            ctx->x[0] = kResultUnreadable;
            return;
        }
        std::memcpy(handles, reinterpret_cast<const void*>(array), 4ull * count);
    }
    // These references keep the objects, and the keys taken from them, valid for the whole wait
    // even if another thread closes a handle.
    std::shared_ptr<KObject> objects[kMaxWaitHandles];
    const void* keys[kMaxWaitHandles];
    for (uint32_t i = 0; i < count; ++i) {
        objects[i] = lookup_kobject(handles[i]);
        if (!objects[i]) {
            ctx->x[0] = kResultBadHandle;
            ctx->x[1] = 0xFFFFFFFFu;
            return;
        }
        keys[i] = objects[i]->wait_key();
    }
    int64_t deadline = timeout >= 1 ? timeout + guest_clock_ns() : 0;
    KThread* w = current_waiter();
    uint32_t result = 0;
    uint32_t index = 0xFFFFFFFFu;
    lock_kernel();
    // Points into this stack frame, so it is reset below before the lock is released.
    w->wait_handles = keys;
    w->wait_handle_count = static_cast<int32_t>(count);
    // Listed before the first test of the objects. A signal set after that test has its waker wait
    // for the kernel lock, which is released only once the wake word has been read, so the wake is
    // not lost.
    for (uint32_t i = 0; i < count; ++i)
        g_sync.add(keys[i], w);
    w->in_sync_wait = 1;
    ++g_sync_threads;
    std::optional<VirtualWait> listed; // a wait with timeout 0 never blocks
    if (timeout != 0)
        listed.emplace(w, timeout < 0 ? kNoVirtualDeadline : virtual_ticks_at_ns(deadline),
                       timeout > 0 ? real_due_in(timeout) : 0);
    for (;;) {
        // Tested before the objects, so a cancellation beats a signalled handle. The flag is used
        // up here and ends one wait only.
        if (w->wait_cancel) {
            w->wait_cancel = 0;
            result = kResultCancelled;
            break;
        }
        bool done = false;
        for (uint32_t i = 0; i < count; ++i) {
            if (objects[i]->is_signaled()) {
                index = i;
                // Called under the lock and only for the object that ended the wait; other
                // signalled objects are left as they are.
                objects[i]->on_wait_satisfied();
                done = true;
                break;
            }
        }
        if (done) break;
        if (timeout == 0) {
            result = kResultTimedOut;
            break;
        }
        if (timeout < 0) {
            kthread_wait(w, kForever);
        } else {
            int64_t remaining = deadline - wait_clock_ns();
            // Reached only after the objects were tested, so a signal that arrives by the deadline
            // wins over the timeout.
            if (remaining <= 0) {
                result = kResultTimedOut;
                break;
            }
            kthread_wait(w, remaining_ms(remaining));
            if (listed->active()) advance_virtual_clock_when_all_blocked();
        }
    }
    listed.reset();
    // Undoes the listing under the same hold of the lock that decided the result; a stale entry
    // would let later wakes reach a thread that no longer waits here.
    for (uint32_t i = 0; i < count; ++i)
        g_sync.remove(keys[i], w);
    w->in_sync_wait = 0;
    --g_sync_threads;
    w->wait_handles = nullptr;
    w->wait_handle_count = 0;
    unlock_kernel();
    ctx->x[0] = result;
    ctx->x[1] = index;
}

void svc_cancel_synchronization(GuestContext* ctx) {
    std::shared_ptr<KThread> thread = lookup_kthread(static_cast<uint32_t>(ctx->x[0]));
    if (!thread) {
        ctx->x[0] = kResultBadHandle;
        return;
    }
    lock_kernel();
    // Stays set when the thread is not waiting, so its next WaitSynchronization ends at once as
    // cancelled.
    thread->wait_cancel = 1;
    if (thread->in_sync_wait) wake_thread(thread.get());
    unlock_kernel();
    ctx->x[0] = 0;
}

void svc_create_event(GuestContext* ctx) {
    // Both handles share this one state, so a signal through the write end shows at the read end.
    std::shared_ptr<EventState> state = make_event_state(false);
    uint32_t write = add_handle(std::make_shared<KEvent>(state, true));
    uint32_t read = add_handle(std::make_shared<KEvent>(state, false));
    // A zero handle means none could be added; the one that was made is taken back, so a failed
    // call leaves nothing in the table.
    if (!write || !read) {
        if (write) remove_handle(write);
        if (read) remove_handle(read);
        ctx->x[0] = kResultNoEventHandle;
        return;
    }
    ctx->x[1] = write;
    ctx->x[2] = read;
    ctx->x[0] = 0;
}

} // namespace zelk::kernel
