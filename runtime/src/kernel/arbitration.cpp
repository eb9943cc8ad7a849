// Mutex words, process-wide keys and address waits. The words change only with atomic
// operations because guest threads change them without the kernel; every queue change and
// every wake happens under the kernel lock, so no wake is lost between a guest's check of a
// word and its sleep. ArbitrateUnlock alone may free a word without the lock when no thread
// waits on it (see svc_arbitrate_unlock).
#include "kernel/arbitration.h"

#include "core/metrics.h"
#include "guest/memory_regions.h"
#include "kernel/handle_table.h"
#include "kernel/kernel_lock.h"
#include "kernel/kthread.h"
#include "kernel/wait_queues.h"
#include "platform/clock.h"

#include <algorithm>
#include <atomic>

namespace zelk::kernel {
namespace {

constexpr uint32_t kResultBadAddress = 0xCC01;
constexpr uint32_t kResultTimedOut = 0xEA01;
constexpr uint32_t kResultBadType = 0xF001;
constexpr uint32_t kResultInvalidState = 0xFA01;
constexpr size_t kPollSlots = 64;
std::atomic<uint64_t> g_polled_words[kPollSlots] = {}; // the word each slot's poller watches
std::atomic<uint64_t> g_lock_polls{0};                 // polls begun
std::atomic<uint64_t> g_wakes_ahead{0};                // next in line woken ahead of its hand-off

// The word each slot's unlock last handed to a sleeping waiter, and that waiter's tag, until the
// waiter runs again: polling for an owner that has yet to wake costs a processor for nothing
// (a waiter of a host thread has no handle whose sleeping state a poller could look up).
struct HandedWord {
    std::atomic<uint64_t> address{0};
    std::atomic<uint32_t> tag{0};
};
HandedWord g_handed[kPollSlots];

void note_handed(uint64_t address, uint32_t tag) {
    HandedWord& h = g_handed[(address >> 2) % kPollSlots];
    h.tag.store(tag, std::memory_order_relaxed);
    h.address.store(address, std::memory_order_release);
}

bool handed_to_sleeper(uint64_t address, uint32_t owner) {
    HandedWord& h = g_handed[(address >> 2) % kPollSlots];
    return h.address.load(std::memory_order_acquire) == address &&
           h.tag.load(std::memory_order_relaxed) == owner;
}

void note_running(uint64_t address) {
    uint64_t expected = address;
    g_handed[(address >> 2) % kPollSlots].address.compare_exchange_strong(expected, 0);
}

const bool g_gauges = [] {
    register_gauge("kernel.lock_polls", [] { return static_cast<int64_t>(g_lock_polls.load()); });
    register_gauge("kernel.lock_wakes_ahead", [] { return static_cast<int64_t>(g_wakes_ahead.load()); });
    return true;
}();

// A word the guest names must be aligned and lie in mapped guest memory; anything else is
// answered instead of faulting in the kernel.
bool word_ok(uint64_t address) {
    return (address & 3) == 0 && mem::guest_range_mapped(address, 4);
}

std::atomic_ref<uint32_t> word(uint64_t address) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(address));
}

// Queued mutex waiters counted by a hash of the address, readable without the kernel lock:
// ArbitrateUnlock frees a word without the lock when its count is zero. A count raised by
// another address sharing the slot only costs that unlock the locked path.
constexpr size_t kMutexSlots = 1024;
std::atomic<uint32_t> g_mutex_slots[kMutexSlots];

std::atomic<uint32_t>& mutex_slot(uint64_t address) {
    return g_mutex_slots[(address >> 2) % kMutexSlots];
}

void queue_mutex_waiter(KThread* t, uint64_t address) {
    mutex_slot(address).fetch_add(1, std::memory_order_seq_cst);
    mutex_waiters().add(address, t);
}

void unqueue_mutex_waiter(KThread* t, uint64_t address) {
    if (mutex_waiters().remove(address, t)) mutex_slot(address).fetch_sub(1, std::memory_order_relaxed);
}

KThread* take_mutex_waiter(uint64_t address, size_t* left) {
    KThread* t = mutex_waiters().take_best(address, left);
    if (t) mutex_slot(address).fetch_sub(1, std::memory_order_relaxed);
    return t;
}

// Kernel lock held, the word just handed to `next`: wakes it, and wakes the thread next in line
// after it ahead of its own hand-off.
void handed_on(uint64_t address, KThread* next, size_t left) {
    note_handed(address, next->wait_tag);
    wake_waiter(next);
    if (left)
        if (KThread* after = mutex_waiters().peek_best(address); after && wake_ahead(after))
            g_wakes_ahead.fetch_add(1, std::memory_order_relaxed);
}

// Kernel lock held, waiters queued on a word that may have been freed meanwhile: a free word
// goes to the most urgent of them, a held one gets its waiters bit so its owner's unlock
// comes here. Looks at the queue only when the word is free.
void settle_mutex(uint64_t address) {
    auto m = word(address);
    for (;;) {
        if (mutex_waiters().count(address) == 0) return;
        uint32_t current = m.load();
        if (current != 0) {
            if ((current & kMutexWaitersBit) ||
                m.compare_exchange_strong(current, current | kMutexWaitersBit))
                return;
            continue;
        }
        size_t left = 0;
        KThread* next = take_mutex_waiter(address, &left);
        if (m.compare_exchange_strong(current, next->wait_tag | (left ? kMutexWaitersBit : 0))) {
            handed_on(address, next, left);
            return;
        }
        queue_mutex_waiter(next, address); // a guest took the free word first
    }
}

// Polls the held word while its owner runs, before the caller sleeps: a hand-off to a thread
// that is still awake costs no wake-up. Bounded by [kernel] lock_spin_us and by twice the time
// the word took to change in this thread's recent polls (an average that a miss raises), and
// given up as soon as the owner sleeps in the kernel. True when the word changed.
bool poll_while_owner_runs(KThread* w, uint64_t address, uint32_t expected, uint32_t owner,
                           uint64_t limit_ticks) {
    if (!spinning_may_pay() || handed_to_sleeper(address, owner)) return false;
    std::shared_ptr<KThread> t = lookup_kthread(owner); // null for a host thread: it may run
    auto owner_sleeps = [&] { return t && t->sleeping.load(std::memory_order_relaxed) != 0; };
    if (owner_sleeps()) return false;
    // One poller per word (per slot): more would take processors from the owner and from the
    // woken next owner when the host is busy; the others queue at once.
    std::atomic<uint64_t>& slot = g_polled_words[(address >> 2) % kPollSlots];
    uint64_t free_slot = 0;
    if (!slot.compare_exchange_strong(free_slot, address, std::memory_order_acquire)) return false;
    g_lock_polls.fetch_add(1, std::memory_order_relaxed);
    uint64_t floor = limit_ticks / 16;
    if (w->lock_poll_ticks == 0) w->lock_poll_ticks = limit_ticks; // first poll: the whole bound
    uint64_t start = platform::perf_counter();
    uint64_t end = start + std::min(limit_ticks, 2 * w->lock_poll_ticks + floor);
    uint64_t now = start;
    bool changed = false;
    for (uint32_t round = 0;; ++round) {
        if (word(address).load(std::memory_order_relaxed) != expected) {
            changed = true;
            break;
        }
        if (round % 16 == 15 && (owner_sleeps() || (now = platform::perf_counter()) >= end)) break;
        __builtin_ia32_pause();
    }
    slot.store(0, std::memory_order_release);
    if (changed) now = platform::perf_counter();
    int64_t estimate = static_cast<int64_t>(w->lock_poll_ticks);
    int64_t took = static_cast<int64_t>(now - start);
    w->lock_poll_ticks = std::max<uint64_t>(1, static_cast<uint64_t>(estimate + (took - estimate) / 8));
    return changed;
}

} // namespace

void release_mutex(uint64_t address) {
    size_t left = 0;
    KThread* next = take_mutex_waiter(address, &left);
    if (!next) {
        word(address).exchange(0);
        return;
    }
    word(address).exchange(next->wait_tag | (left ? kMutexWaitersBit : 0));
    handed_on(address, next, left);
}

void svc_arbitrate_lock(GuestContext* ctx) {
    uint32_t owner = static_cast<uint32_t>(ctx->x[0]);
    uint64_t address = ctx->x[1];
    uint32_t tag = static_cast<uint32_t>(ctx->x[2]);
    if (!word_ok(address)) {
        ctx->x[0] = kResultBadAddress;
        return;
    }
    const KernelSpinSettings& s = read_kernel_spin_settings();
    uint32_t expected = owner | kMutexWaitersBit;
    KThread* w = current_waiter();
    if (s.lock_spin_ticks > 0 && (s.lock_spin_threads.empty() || w->polls_held_mutexes) &&
        poll_while_owner_runs(w, address, expected, owner, s.lock_spin_ticks)) {
        ctx->x[0] = 0; // the word changed: the guest tries again
        return;
    }
    uint32_t result = 0;
    lock_kernel();
    w->woken = 0;
    w->mutex_address = address;
    w->wait_tag = tag;
    // Queued before the word is checked, so an unlock that frees the word without the lock
    // either sees this waiter or is seen here.
    queue_mutex_waiter(w, address);
    if (word(address).load() == expected) {
        wait_for_wake_and_unlock(w, 1);
        result = w->wake_result;
        note_running(address);
    } else {
        unqueue_mutex_waiter(w, address);
        unlock_kernel();
    }
    ctx->x[0] = result;
}

void svc_arbitrate_unlock(GuestContext* ctx) {
    uint64_t address = ctx->x[0];
    if (!word_ok(address)) {
        ctx->x[0] = kResultBadAddress;
        return;
    }
    ctx->x[0] = 0;
    std::atomic<uint32_t>& slot = mutex_slot(address);
    if (slot.load(std::memory_order_seq_cst) != 0) {
        lock_kernel();
        release_mutex(address);
        unlock_kernel();
        return;
    }
    // Nobody queued: free the word, then look again; a waiter that queued meanwhile either
    // saw the free word (and does not sleep) or is counted now and gets the word below.
    word(address).exchange(0, std::memory_order_seq_cst);
    if (slot.load(std::memory_order_seq_cst) == 0) return;
    lock_kernel();
    settle_mutex(address);
    unlock_kernel();
}

void svc_wait_process_wide_key_atomic(GuestContext* ctx) {
    uint64_t mutex = ctx->x[0], key = ctx->x[1];
    uint32_t tag = static_cast<uint32_t>(ctx->x[2]);
    int64_t timeout = static_cast<int64_t>(ctx->x[3]);
    if (!word_ok(mutex) || !word_ok(key)) {
        ctx->x[0] = kResultBadAddress;
        return;
    }
    read_kernel_spin_settings();
    KThread* w = current_waiter();
    uint32_t result = kResultTimedOut;
    lock_kernel();
    w->woken = 0;
    w->wake_result = 0;
    w->mutex_address = mutex;
    w->cv_key = key;
    w->wait_tag = tag;
    cv_waiters().add(key, w);
    word(key).store(1);
    release_mutex(mutex);
    if (timeout != 0 && wait_for_wake(w, timeout, 2)) {
        result = w->wake_result;
    } else if (cv_waiters().remove(key, w)) {
        if (cv_waiters().count(key) == 0) word(key).store(0);
    } else {
        // A signal took this waiter off the key before its deadline passed and queued it on the
        // held mutex: the signal is this waiter's, so it waits for the mutex and answers 0 (a
        // timeout would lose the signal, which went to nobody else).
        wait_for_wake(w, -1, 1);
        result = w->wake_result;
    }
    unlock_kernel();
    ctx->x[0] = result;
}

void svc_signal_process_wide_key(GuestContext* ctx) {
    uint64_t key = ctx->x[0];
    int32_t count = static_cast<int32_t>(ctx->x[1]);
    if (!word_ok(key)) return;
    lock_kernel();
    auto& cvs = cv_waiters();
    // Each woken thread gets its mutex, or queues behind the holder.
    auto release = [&](KThread* t) {
        if (!word_ok(t->mutex_address)) {
            t->wake_result = kResultBadAddress;
            __atomic_store_n(&t->woken, 1, __ATOMIC_RELEASE);
            wake_thread(t);
            return;
        }
        queue_mutex_waiter(t, t->mutex_address);
        settle_mutex(t->mutex_address);
    };
    if (count <= 0) {
        for (KThread* t : cvs.take_all(key))
            release(t);
    } else {
        for (int32_t released = 0; released < count; ++released) {
            KThread* t = cvs.take_best(key);
            if (!t) break;
            release(t);
        }
    }
    if (cvs.count(key) == 0) word(key).store(0);
    unlock_kernel();
}

void svc_wait_for_address(GuestContext* ctx) {
    uint64_t address = ctx->x[0];
    uint32_t type = static_cast<uint32_t>(ctx->x[1]);
    int32_t value = static_cast<int32_t>(ctx->x[2]);
    int64_t timeout = static_cast<int64_t>(ctx->x[3]);
    if (!word_ok(address)) {
        ctx->x[0] = kResultBadAddress;
        return;
    }
    if (type > 2) {
        ctx->x[0] = kResultBadType;
        return;
    }
    read_kernel_spin_settings();
    KThread* w = current_waiter();
    auto a = word(address);
    uint32_t result = 0;
    lock_kernel();
    int32_t current = static_cast<int32_t>(a.load());
    bool wait = true;
    if (type == 2) {
        wait = current == value;
    } else if (type == 1) {
        uint32_t seen = static_cast<uint32_t>(current);
        wait = false;
        while (static_cast<int32_t>(seen) < value) {
            if (a.compare_exchange_strong(seen, seen - 1)) {
                wait = true;
                break;
            }
        }
    } else {
        wait = current < value;
    }
    if (!wait) {
        result = kResultInvalidState;
    } else if (timeout == 0) {
        result = kResultTimedOut;
    } else {
        w->woken = 0;
        w->wake_result = 0;
        w->wait_address = address;
        address_waiters().add(address, w);
        if (wait_for_wake(w, timeout, 0)) {
            result = w->wake_result;
        } else {
            address_waiters().remove(address, w);
            result = kResultTimedOut;
        }
    }
    unlock_kernel();
    ctx->x[0] = result;
}

void svc_signal_to_address(GuestContext* ctx) {
    uint64_t address = ctx->x[0];
    uint32_t type = static_cast<uint32_t>(ctx->x[1]);
    int32_t value = static_cast<int32_t>(ctx->x[2]);
    int32_t count = static_cast<int32_t>(ctx->x[3]);
    if (!word_ok(address)) {
        ctx->x[0] = kResultBadAddress;
        return;
    }
    if (type > 2) {
        ctx->x[0] = kResultBadType;
        return;
    }
    auto& list = address_waiters();
    auto a = word(address);
    lock_kernel();
    int32_t n = static_cast<int32_t>(list.count(address));
    if (type != 0) {
        int32_t change = 1;
        if (type == 2 && n > 0) change = count <= 0 ? -2 : (count >= n ? -1 : 0);
        uint32_t expected = static_cast<uint32_t>(value);
        if (!a.compare_exchange_strong(expected, static_cast<uint32_t>(value + change))) {
            unlock_kernel();
            ctx->x[0] = kResultInvalidState;
            return;
        }
    }
    if (count <= 0) {
        for (KThread* t : list.take_all(address))
            wake_waiter(t);
    } else {
        for (int32_t woken = 0; woken < count; ++woken) {
            KThread* t = list.take_best(address);
            if (!t) break;
            wake_waiter(t);
        }
    }
    unlock_kernel();
    ctx->x[0] = 0;
}

} // namespace zelk::kernel
