#pragma once
// The kernel lock and everything that waits under it: the four waiter lists, waking and
// deferred wakes, the timed sleep with the main thread's pump slices, the blocking routine of
// address arbitration with its spin phase, and the event and wait system calls.
#include <velorecomp/ctx>

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::kernel {

class KThread;
template <typename Key> class WaitQueues;

void lock_kernel();
void unlock_kernel();
bool kernel_lock_held();
// Takes the kernel lock only when it is free (reports must not wait behind a stuck sync call);
// release it with unlock_kernel.
bool try_lock_kernel();

// Waiter queues, under the kernel lock: WaitSynchronization by object key, mutex waiters by
// mutex address, condition-variable waiters by key address, address waiters by address.
WaitQueues<const void*>& sync_waiters();
WaitQueues<uint64_t>& mutex_waiters();
WaitQueues<uint64_t>& cv_waiters();
WaitQueues<uint64_t>& address_waiters();

// The calling thread's waiter: its guest thread, or a thread-local waiter of a host thread.
KThread* current_waiter();

// Wakes are made after the kernel lock is released ([kernel] wake_after_unlock, on by
// default), so the woken thread does not block on the lock at once.
void wake_thread(KThread* waiter);
// Kernel lock held: result 0, woken, then wake_thread.
void wake_waiter(KThread* waiter);
// Kernel lock held on entry and return. 0xFFFFFFFF waits without limit.
void kthread_wait(KThread* waiter, uint32_t ms);
// Kernel lock held; the waiter is already listed with woken clear. Negative: no limit.
// kind: 0 address, 1 mutex, 2 key.
bool wait_for_wake(KThread* waiter, int64_t timeout_ns, int kind);
// The same without limit, kernel lock held on entry and released on return: a thread woken from
// its sleep goes on without taking the lock again (so it cannot sleep a second time behind the
// thread that woke it), unless the wait's books need the lock.
void wait_for_wake_and_unlock(KThread* waiter, int kind);
// Kernel lock held: wakes a thread asleep in that wait in ArbitrateLock when it is next in line
// for a word just handed on, so that it polls for its own hand-off (up to [kernel] lock_spin_us)
// instead of sleeping through a wake-up then. Its place in the queue does not change. False when
// it was not asleep there (awake already, or waiting some other way).
bool wake_ahead(KThread* waiter);
// Wakes the threads waiting on key (every waiter with [kernel] per_object_wakes = 0, or for a
// null key).
void wake_sync_waiters(const void* key);
// Whether spinning for another thread can pay: false when the calling thread may run on one
// host processor only (the awaited thread cannot run while it spins).
bool spinning_may_pay();

// The guest clock in nanoseconds (guest_ticks at the guest tick frequency).
int64_t guest_clock_ns();

// [kernel] waiting settings, read once on first need.
struct KernelSpinSettings {
    bool wait_spin = false;
    int64_t spin_us = 0, lock_spin_us = 0;
    uint64_t spin_ticks = 0, lock_spin_ticks = 0; // performance-counter ticks
    std::vector<std::string> spin_threads, lock_spin_threads;
    int64_t wait_stats = 0;
};
const KernelSpinSettings& read_kernel_spin_settings();
// Whether a thread name starts with one of the list's entries.
bool name_matches_list(const std::string& name, const std::vector<std::string>& list);
std::vector<std::string> split_name_list(const std::string& text);

// The wait pump of the play layer: the registered host thread runs the callback about every
// 10 ms while it sleeps in a kernel wait or a long SleepThread.
using WaitPump = void (*)();
void set_wait_pump(uint64_t host_thread_id, WaitPump pump);
// The pump when the calling thread is the registered one, else null.
WaitPump wait_pump_for_caller();

// Wake counters.
uint64_t sync_wakes();
uint64_t sync_wakes_skipped();
uint64_t wakes_after_unlock();

void svc_signal_event(GuestContext* ctx);
void svc_clear_event(GuestContext* ctx);
void svc_reset_signal(GuestContext* ctx);
void svc_wait_synchronization(GuestContext* ctx);
void svc_cancel_synchronization(GuestContext* ctx);
void svc_create_event(GuestContext* ctx);

} // namespace zelk::kernel
