// Mutex words, process-wide keys and address waits. The words change only with atomic
// operations because guest threads change them without the kernel; every queue change and
// every wake happens under the kernel lock, so no wake is lost between a guest's check of a
// word and its sleep.
#include "kernel/arbitration.h"

#include "guest/memory_regions.h"
#include "kernel/kernel_lock.h"
#include "kernel/kthread.h"
#include "platform/clock.h"

#include <algorithm>
#include <atomic>

namespace zelk::kernel {
namespace {

constexpr uint32_t kResultBadAddress = 0xCC01;
constexpr uint32_t kResultTimedOut = 0xEA01;
constexpr uint32_t kResultBadType = 0xF001;
constexpr uint32_t kResultInvalidState = 0xFA01;

// A word the guest names must be aligned and lie in mapped guest memory; anything else is
// answered instead of faulting in the kernel.
bool word_ok(uint64_t address) { return (address & 3) == 0 && mem::guest_range_mapped(address, 4); }

std::atomic_ref<uint32_t> word(uint64_t address) { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(address)); }

// The best waiter on a field value: the lowest priority number, first queued among equals.
template <typename Match>
std::vector<KThread*>::iterator best_waiter(std::vector<KThread*>& list, Match match, size_t* others) {
    auto best = list.end();
    size_t matching = 0;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (!match(*it)) continue;
        ++matching;
        if (best == list.end() || (*it)->priority < (*best)->priority) best = it;
    }
    if (others) *others = matching ? matching - 1 : 0;
    return best;
}

void erase_from(std::vector<KThread*>& list, KThread* w) {
    auto it = std::find(list.begin(), list.end(), w);
    if (it != list.end()) list.erase(it);
}

bool any_on_key(uint64_t key) {
    return std::any_of(cv_waiters().begin(), cv_waiters().end(), [&](KThread* t) { return t->cv_key == key; });
}

} // namespace

void release_mutex(uint64_t address) {
    auto& list = mutex_waiters();
    size_t others = 0;
    auto best = best_waiter(list, [&](KThread* t) { return t->mutex_address == address; }, &others);
    if (best == list.end()) {
        word(address).exchange(0);
        return;
    }
    KThread* next = *best;
    list.erase(best);
    word(address).exchange(next->wait_tag | (others ? kMutexWaitersBit : 0));
    wake_waiter(next);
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
    if (s.lock_spin_ticks > 0 && (s.lock_spin_threads.empty() || w->polls_held_mutexes)) {
        uint64_t end = platform::perf_counter() + s.lock_spin_ticks;
        for (uint32_t round = 1; word(address).load() == expected; ++round) {
            if (round % 16 == 0 && platform::perf_counter() >= end) break;
            __builtin_ia32_pause();
        }
    }
    uint32_t result = 0;
    lock_kernel();
    if (word(address).load() == expected) {
        w->woken = 0;
        w->mutex_address = address;
        w->wait_tag = tag;
        mutex_waiters().push_back(w);
        wait_for_wake(w, -1, 1);
        result = w->wake_result;
    }
    unlock_kernel();
    ctx->x[0] = result;
}

void svc_arbitrate_unlock(GuestContext* ctx) {
    uint64_t address = ctx->x[0];
    if (!word_ok(address)) {
        ctx->x[0] = kResultBadAddress;
        return;
    }
    lock_kernel();
    release_mutex(address);
    unlock_kernel();
    ctx->x[0] = 0;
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
    cv_waiters().push_back(w);
    word(key).store(1);
    release_mutex(mutex);
    if (timeout != 0 && wait_for_wake(w, timeout, 2)) {
        result = w->wake_result;
    } else {
        erase_from(cv_waiters(), w);
        erase_from(mutex_waiters(), w);
        if (!any_on_key(key)) word(key).store(0);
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
    for (int32_t released = 0; count <= 0 || released < count; ++released) {
        auto best = best_waiter(cvs, [&](KThread* t) { return t->cv_key == key; }, nullptr);
        if (best == cvs.end()) break;
        KThread* t = *best;
        cvs.erase(best);
        // Hand it the mutex, or queue it behind the holder.
        if (!word_ok(t->mutex_address)) {
            t->wake_result = kResultBadAddress;
            __atomic_store_n(&t->woken, 1, __ATOMIC_RELEASE);
            wake_thread(t);
            continue;
        }
        auto m = word(t->mutex_address);
        for (;;) {
            uint32_t current = m.load();
            if (current == 0) {
                if (m.compare_exchange_strong(current, t->wait_tag)) {
                    wake_waiter(t);
                    break;
                }
                continue;
            }
            if (!(current & kMutexWaitersBit) && !m.compare_exchange_strong(current, current | kMutexWaitersBit))
                continue;
            mutex_waiters().push_back(t);
            break;
        }
    }
    if (!any_on_key(key)) word(key).store(0);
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
        address_waiters().push_back(w);
        if (wait_for_wake(w, timeout, 0)) {
            result = w->wake_result;
        } else {
            erase_from(address_waiters(), w);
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
    int32_t n = static_cast<int32_t>(
        std::count_if(list.begin(), list.end(), [&](KThread* t) { return t->wait_address == address; }));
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
    for (int32_t woken = 0; count <= 0 || woken < count; ++woken) {
        auto best = best_waiter(list, [&](KThread* t) { return t->wait_address == address; }, nullptr);
        if (best == list.end()) break;
        KThread* t = *best;
        list.erase(best);
        wake_waiter(t);
    }
    unlock_kernel();
    ctx->x[0] = 0;
}

} // namespace zelk::kernel
