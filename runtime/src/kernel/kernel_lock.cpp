// The kernel lock, waking and waiting, and the event and wait system calls.
#include "kernel/kernel_lock.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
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
#include "platform/thread_info.h"
#include "platform/threads.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

namespace zelk::kernel {
namespace {

constexpr uint32_t kResultBadHandle = 0xE401;
constexpr uint32_t kResultUnreadable = 0xE601;
constexpr uint32_t kResultTimedOut = 0xEA01;
constexpr uint32_t kResultCancelled = 0xEC01;
constexpr uint32_t kResultTooManyHandles = 0xEE01;
constexpr uint32_t kResultInvalidState = 0xFA01;
constexpr uint32_t kResultNoEventHandle = 0xD201;
constexpr uint32_t kMaxWaitHandles = 64;
constexpr uint32_t kForever = 0xFFFFFFFFu;

std::mutex g_kernel;
thread_local int t_held = 0;
thread_local std::vector<std::shared_ptr<KThread>> t_deferred;
thread_local std::shared_ptr<KThread> t_host_waiter;

// Never destroyed: guest threads may still wait while the process's destructors run.
struct Queues {
    WaitQueues<const void*> sync;
    WaitQueues<uint64_t> mutex, cv, address;
};
Queues& g_queues = *new Queues;
WaitQueues<const void*>& g_sync = g_queues.sync;
WaitQueues<uint64_t>& g_mutex = g_queues.mutex;
WaitQueues<uint64_t>& g_cv = g_queues.cv;
WaitQueues<uint64_t>& g_address = g_queues.address;
size_t g_sync_threads = 0; // threads in WaitSynchronization (each may be listed under several keys)

std::atomic<uint64_t> g_sync_wakes{0}, g_sync_skipped{0}, g_after_unlock{0};

// Settings read once at first use: -1 not read yet, then 0 or 1.
std::atomic<int> g_per_object{-1}, g_wake_after_unlock{-1};

bool once_setting(std::atomic<int>& slot, const char* key) {
    int v = slot.load(std::memory_order_acquire);
    if (v < 0) {
        v = get_bool("kernel", key, true) ? 1 : 0;
        slot.store(v, std::memory_order_release);
    }
    return v != 0;
}

std::atomic<uint64_t> g_pump_thread{0};
std::atomic<WaitPump> g_pump{nullptr};

void perform_deferred() {
    if (t_deferred.empty()) return;
    std::vector<std::shared_ptr<KThread>> wakes;
    wakes.swap(t_deferred);
    for (auto& t : wakes)
        t->wake_cv.notify_one();
}

// -1 while the kernel lock is held elsewhere.
int64_t list_gauge(const size_t& count) {
    if (!g_kernel.try_lock()) return -1;
    int64_t n = static_cast<int64_t>(count);
    g_kernel.unlock();
    return n;
}
template <typename Queues> int64_t list_gauge(const Queues& q) {
    if (!g_kernel.try_lock()) return -1;
    int64_t n = static_cast<int64_t>(q.size());
    g_kernel.unlock();
    return n;
}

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

uint32_t remaining_ms(int64_t remaining_ns) {
    int64_t ms = (remaining_ns + 999999) / 1000000;
    return static_cast<uint32_t>(std::min<int64_t>(ms, 0x7FFFFFFE));
}

uint8_t load_woken(const KThread* w) {
    return __atomic_load_n(&w->woken, __ATOMIC_ACQUIRE);
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

void lock_kernel() {
    if (!occupancy_sampler_running()) {
        g_kernel.lock();
    } else if (!g_kernel.try_lock()) {
        lock_kernel_counted([] { g_kernel.lock(); });
    }
    ++t_held;
}

void unlock_kernel() {
    --t_held;
    g_kernel.unlock();
    perform_deferred();
}

bool kernel_lock_held() {
    return t_held > 0;
}

bool try_lock_kernel() {
    if (!g_kernel.try_lock()) return false;
    ++t_held;
    return true;
}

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

bool spinning_may_pay() {
    uint64_t mask = platform::current_thread_affinity();
    return mask == 0 || (mask & (mask - 1)) != 0;
}

void wake_thread(KThread* waiter) {
    if (t_held > 0 && once_setting(g_wake_after_unlock, "wake_after_unlock")) {
        if (std::shared_ptr<KThread> ref = waiter->self.lock()) {
            t_deferred.push_back(std::move(ref));
            g_after_unlock.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    waiter->wake_cv.notify_one();
}

void wake_waiter(KThread* waiter) {
    waiter->wake_result = 0;
    __atomic_store_n(&waiter->woken, 1, __ATOMIC_RELEASE);
    note_wake_time(waiter);
    if (waiter->occupancy_class == kOccMain && occupancy_sampler_running())
        note_main_waker(current_kthread());
    wake_thread(waiter);
}

void kthread_wait(KThread* waiter, uint32_t ms) {
    if (!t_deferred.empty()) {
        // Wake the others outside the lock, then return as a spurious wake: every caller checks
        // its condition again under the lock before it sleeps.
        g_kernel.unlock();
        perform_deferred();
        g_kernel.lock();
        return;
    }
    std::unique_lock<std::mutex> lock(g_kernel, std::adopt_lock);
    waiter->sleeping.store(1, std::memory_order_relaxed);
    if (WaitPump pump = wait_pump_for_caller()) {
        uint32_t slice = std::min<uint32_t>(ms, 10);
        if (waiter->wake_cv.wait_for(lock, std::chrono::milliseconds(slice)) == std::cv_status::timeout) {
            lock.unlock();
            --t_held;
            pump();
            ++t_held;
            lock.lock();
        }
    } else if (ms == kForever) {
        waiter->wake_cv.wait(lock);
    } else {
        waiter->wake_cv.wait_for(lock, std::chrono::milliseconds(ms));
    }
    waiter->sleeping.store(0, std::memory_order_relaxed);
    lock.release();
}

int64_t guest_clock_ns() {
    uint64_t t = guest_ticks();
    uint64_t f = guest_tick_frequency();
    return static_cast<int64_t>(t / f * 1000000000ull + t % f * 1000000000ull / f);
}

bool wait_for_wake(KThread* waiter, int64_t timeout_ns, int kind) {
    int64_t deadline = timeout_ns >= 0 ? timeout_ns + guest_clock_ns() : 0;
    if (load_woken(waiter)) return true;
    const KernelSpinSettings& s = read_kernel_spin_settings();
    bool stats = s.wait_stats > 0;
    bool may_spin = s.spin_ticks > 0 && (s.spin_threads.empty() || waiter->spins_before_sleeping) &&
                    timeout_ns != 0 && spinning_may_pay();
    uint64_t t0 = stats || may_spin ? platform::perf_counter() : 0;
    bool spin_catch = false;
    bool sampling = occupancy_sampler_running();
    if (sampling) occupancy_block_begin(*waiter, kind);
    if (timeout_ns != 0 && may_spin) {
        uint64_t end = t0 + s.spin_ticks;
        if (timeout_ns >= 1 && timeout_ns <= 999999999) {
            uint64_t limit =
                t0 + static_cast<uint64_t>(timeout_ns) * platform::perf_frequency() / 1000000000ull;
            end = std::min(end, limit);
        }
        g_kernel.unlock(); // the held count stays: this thread takes the lock straight back
        perform_deferred();
        while (!load_woken(waiter) && platform::perf_counter() < end)
            __builtin_ia32_pause();
        g_kernel.lock();
        spin_catch = load_woken(waiter);
    }
    bool woken = true;
    if (!load_woken(waiter)) {
        if (timeout_ns < 0) {
            VirtualWait listed(waiter, kNoVirtualDeadline, 0);
            while (!load_woken(waiter))
                kthread_wait(waiter, kForever);
        } else {
            VirtualWait listed(timeout_ns > 0 ? waiter : nullptr, virtual_ticks_at_ns(deadline),
                               real_due_in(timeout_ns));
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
    if (sampling) occupancy_block_end(*waiter);
    if (stats) record_wait(waiter, kind, t0, spin_catch, true, false);
    return true;
}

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
    if (g_sync_threads > woken) g_sync_skipped.fetch_add(g_sync_threads - woken, std::memory_order_relaxed);
    unlock_kernel();
}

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

bool name_matches_list(const std::string& name, const std::vector<std::string>& list) {
    for (const std::string& entry : list)
        if (name.compare(0, entry.size(), entry) == 0) return true;
    return false;
}

static KernelSpinSettings& spin_settings() {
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
            turned_off = mode == "false" || mode == "0" || mode == "off" || mode == "no";
            s.wait_spin = !turned_off;
        }
        s.spin_us = get_int("kernel", "spin_us", s.wait_spin ? 30 : 0);
        // ArbitrateLock's poll is short and adapts, and stops when the owner sleeps, so it is on
        // for every thread unless waiting spins are turned off.
        s.lock_spin_us = get_int("kernel", "lock_spin_us", turned_off ? 0 : 30);
        s.spin_ticks = s.spin_us > 0 ? static_cast<uint64_t>(s.spin_us) * freq / 1000000 : 0;
        s.lock_spin_ticks = s.lock_spin_us > 0 ? static_cast<uint64_t>(s.lock_spin_us) * freq / 1000000 : 0;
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
    g_pump_thread.store(host_thread_id, std::memory_order_relaxed);
    g_pump.store(pump, std::memory_order_release);
}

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
    ctx->x[0] = event->state->signalled.exchange(0, std::memory_order_acq_rel) ? 0 : kResultInvalidState;
}

void svc_wait_synchronization(GuestContext* ctx) {
    uint64_t array = ctx->x[1];
    uint32_t count = static_cast<uint32_t>(ctx->x[2]);
    int64_t timeout = static_cast<int64_t>(ctx->x[3]);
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
    w->wait_handles = keys;
    w->wait_handle_count = static_cast<int32_t>(count);
    for (uint32_t i = 0; i < count; ++i)
        g_sync.add(keys[i], w);
    w->in_sync_wait = 1;
    ++g_sync_threads;
    std::optional<VirtualWait> listed; // a wait with timeout 0 never blocks
    if (timeout != 0)
        listed.emplace(w, timeout < 0 ? kNoVirtualDeadline : virtual_ticks_at_ns(deadline),
                       timeout > 0 ? real_due_in(timeout) : 0);
    for (;;) {
        if (w->wait_cancel) {
            w->wait_cancel = 0;
            result = kResultCancelled;
            break;
        }
        bool done = false;
        for (uint32_t i = 0; i < count; ++i) {
            if (objects[i]->is_signaled()) {
                index = i;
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
            if (remaining <= 0) {
                result = kResultTimedOut;
                break;
            }
            kthread_wait(w, remaining_ms(remaining));
            if (listed->active()) advance_virtual_clock_when_all_blocked();
        }
    }
    listed.reset();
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
    thread->wait_cancel = 1;
    if (thread->in_sync_wait) wake_thread(thread.get());
    unlock_kernel();
    ctx->x[0] = 0;
}

void svc_create_event(GuestContext* ctx) {
    std::shared_ptr<EventState> state = make_event_state(false);
    uint32_t write = add_handle(std::make_shared<KEvent>(state, true));
    uint32_t read = add_handle(std::make_shared<KEvent>(state, false));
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
