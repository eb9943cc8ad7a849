// Mutex words, process-wide keys and address waits: queue order, word changes, errors, and
// stress through a console-style user-mode mutex and condition variable on guest threads.
#include "kernel_support.h"

#include "core/metrics.h"
#include "core/run_mode.h"
#include "kernel/arbitration.h"
#include "kernel/kernel_lock.h"
#include "kernel/kthread.h"
#include "kernel/main_thread.h"
#include "kernel/process_svc.h"
#include "kernel/virtual_waits.h"
#include "kernel/wait_stats.h"
#include "platform/process.h"
#include "support/gauges.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace zelk::kernel;
using ktest::kWaiters;
using ktest::Svc;
using ktest::word_at;

namespace {

// The waiter gauges read -1 while another thread holds the kernel lock (a background thread may,
// briefly): such a reading is taken again.
int64_t gauge(const char* name) {
    int64_t v = qorn_test::gauge(name, -12345);
    for (int i = 0; i < 10000 && v == -1; ++i) {
        std::this_thread::yield();
        v = qorn_test::gauge(name, -12345);
    }
    return v;
}

#ifndef KERNEL_SOAK
// Threads get listed when they get to run: no time limit, the test's timeout ends a wait for a
// value that never comes.
void wait_for_gauge(const char* name, int64_t value) {
    qorn_test::wait_until([&] { return gauge(name) == value; });
}

// Where the test holds what a faulty wait would wait for, its own wait for the other thread needs
// a bound: one of the clock (a count of short sleeps is no bound under Wine, where they return at
// once), far longer than any loaded machine keeps a woken thread off a processor.
std::chrono::steady_clock::time_point bounded_wait_end() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(20);
}

// A host thread queued in ArbitrateLock with its own priority and tag.
std::thread queue_on_mutex(uint64_t mutex, int32_t priority, uint32_t tag, std::vector<uint32_t>* order) {
    return std::thread([=] {
        current_waiter()->priority = priority;
        Svc s;
        uint32_t r = s(0x1A, {word_at(mutex).load() & ~kWaiters, mutex, tag});
        EXPECT_EQ(r, 0u);
        static std::mutex m;
        std::lock_guard<std::mutex> lock(m);
        order->push_back(tag);
    });
}

#endif

} // namespace

// The soak build (label slow) runs only the stress at full size.
#ifndef KERNEL_SOAK
TEST(ArbitrateLock, UnlockHandsTheWordToTheMostUrgentThenTheFirstQueued) {
    uint64_t mutex = ktest::guest_alloc(0x1000);
    word_at(mutex) = 0x10 | kWaiters; // held by tag 0x10, waiters announced
    std::vector<uint32_t> order;
    std::thread t44 = queue_on_mutex(mutex, 44, 0x44, &order);
    wait_for_gauge("kernel.waiters_mutex", 1);
    std::thread t28 = queue_on_mutex(mutex, 28, 0x28, &order);
    wait_for_gauge("kernel.waiters_mutex", 2);
    std::thread t28b = queue_on_mutex(mutex, 28, 0x29, &order);
    wait_for_gauge("kernel.waiters_mutex", 3);
    Svc s;
    EXPECT_EQ(s(0x1B, {mutex}), 0u);
    t28.join();
    EXPECT_EQ(word_at(mutex).load(), 0x28u | kWaiters) << "two others still queued";
    EXPECT_EQ(s(0x1B, {mutex}), 0u);
    t28b.join();
    EXPECT_EQ(word_at(mutex).load(), 0x29u | kWaiters);
    EXPECT_EQ(s(0x1B, {mutex}), 0u);
    t44.join();
    EXPECT_EQ(word_at(mutex).load(), 0x44u) << "no waiter left: no bit";
    EXPECT_EQ(s(0x1B, {mutex}), 0u);
    EXPECT_EQ(word_at(mutex).load(), 0u);
    EXPECT_EQ(order, (std::vector<uint32_t>{0x28, 0x29, 0x44}));
}

// An unlock that hands the word on also wakes the thread next in line after the new owner, so
// that it polls for its own hand-off; it stays queued in its place, and one whose hand-off does
// not come within its poll sleeps again and still gets the word in its turn.
TEST(ArbitrateLock, NextInLineIsWokenAheadAndKeepsItsPlace) {
    uint64_t mutex = ktest::guest_alloc(0x1000);
    word_at(mutex) = 0x10 | kWaiters;
    std::vector<uint32_t> order;
    std::atomic<KThread*> waiter29{nullptr};
    std::thread t28 = queue_on_mutex(mutex, 28, 0x28, &order);
    wait_for_gauge("kernel.waiters_mutex", 1);
    std::thread t44 = queue_on_mutex(mutex, 44, 0x44, &order);
    wait_for_gauge("kernel.waiters_mutex", 2);
    std::thread t29([&] {
        current_waiter()->priority = 28;
        waiter29 = current_waiter();
        Svc s;
        EXPECT_EQ(s(0x1A, {0x10, mutex, 0x29}), 0u);
        order.push_back(0x29); // the others have returned: 0x28 before, 0x44 after the next unlock
    });
    wait_for_gauge("kernel.waiters_mutex", 3);
    int64_t ahead = gauge("kernel.lock_wakes_ahead");
    Svc s;
    EXPECT_EQ(s(0x1B, {mutex}), 0u);
    t28.join();
    EXPECT_EQ(word_at(mutex).load(), 0x28u | kWaiters);
    EXPECT_EQ(gauge("kernel.lock_wakes_ahead"), ahead + 1) << "0x29, the more urgent of the two left";
    EXPECT_EQ(gauge("kernel.waiters_mutex"), 2) << "woken ahead, still queued";
    // Its poll (30 us by default) ends long before the next unlock: it sleeps again.
    KThread* w = waiter29.load();
    for (const auto end = bounded_wait_end(); !(w->sleeping.load() && w->lock_sleep.load() == 1) &&
                                               std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_TRUE(w->sleeping.load() && w->lock_sleep.load() == 1);
    EXPECT_EQ(s(0x1B, {mutex}), 0u);
    t29.join();
    EXPECT_EQ(word_at(mutex).load(), 0x29u | kWaiters);
    EXPECT_EQ(gauge("kernel.lock_wakes_ahead"), ahead + 2) << "then 0x44";
    EXPECT_EQ(s(0x1B, {mutex}), 0u);
    t44.join();
    EXPECT_EQ(word_at(mutex).load(), 0x44u);
    EXPECT_EQ(gauge("kernel.lock_wakes_ahead"), ahead + 2) << "nobody left to wake ahead";
    EXPECT_EQ(s(0x1B, {mutex}), 0u);
    EXPECT_EQ(order, (std::vector<uint32_t>{0x28, 0x29, 0x44}));
}

// A woken mutex waiter leaves ArbitrateLock without taking the kernel lock again, so it cannot
// sleep a second time behind whoever holds the lock then. Here the test holds it throughout, and
// wakes are made at once under it.
TEST(ArbitrateLock, WokenWaiterReturnsWhileTheKernelLockIsHeld) {
    zelk::platform::set_env("ZELK_KERNEL_WAKE_AFTER_UNLOCK", "0");
    uint64_t mutex = ktest::guest_alloc(0x1000);
    word_at(mutex) = 0x10 | kWaiters;
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        Svc s;
        EXPECT_EQ(s(0x1A, {0x10, mutex, 0x20}), 0u);
        returned = true;
    });
    wait_for_gauge("kernel.waiters_mutex", 1);
    lock_kernel();
    release_mutex(mutex);
    for (const auto end = bounded_wait_end(); !returned && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    bool back = returned;
    unlock_kernel();
    waiter.join();
    EXPECT_TRUE(back) << "the woken waiter waited for the kernel lock";
    EXPECT_EQ(word_at(mutex).load(), 0x20u);
}

// By default a waiter polls a word whose owner runs instead of queueing: the unlock finds nobody
// queued and frees the word, and the waiter returns to take it itself.
TEST(ArbitrateLock, WaiterPollsTheWordWhileItsOwnerRunsAndIsNotQueued) {
    zelk::platform::set_env("ZELK_KERNEL_LOCK_SPIN_US", "60000000"); // longer than the test
    uint64_t mutex = ktest::guest_alloc(0x1000);
    word_at(mutex) = 0x10 | kWaiters; // held by a host thread (no guest handle): it runs
    int64_t polls = gauge("kernel.lock_polls");
    std::thread waiter([&] {
        Svc s;
        EXPECT_EQ(s(0x1A, {0x10, mutex, 0x20}), 0u);
    });
    wait_for_gauge("kernel.lock_polls", polls + 1);
    EXPECT_EQ(gauge("kernel.waiters_mutex"), 0);
    Svc s;
    EXPECT_EQ(s(0x1B, {mutex}), 0u);
    waiter.join();
    EXPECT_EQ(word_at(mutex).load(), 0u) << "freed, not handed to a queued waiter";
    EXPECT_EQ(gauge("kernel.waiters_mutex"), 0);
}

TEST(ArbitrateLock, ChangedWordReturnsAtOnceAndBadWordsAreRefused) {
    uint64_t mutex = ktest::guest_alloc(0x1000);
    word_at(mutex) = 0x10; // no waiter bit: the expected word differs
    Svc s;
    EXPECT_EQ(s(0x1A, {0x10, mutex, 0x20}), 0u);
    EXPECT_EQ(gauge("kernel.waiters_mutex"), 0);
    EXPECT_EQ(s(0x1A, {0x10, mutex + 2, 0x20}), 0xCC01u);
    EXPECT_EQ(s(0x1B, {mutex + 1}), 0xCC01u);
    // Unmapped guest words are answered, not faulted on.
    EXPECT_EQ(s(0x1A, {0x10, 0x10000, 0x20}), 0xCC01u);
    EXPECT_EQ(s(0x1B, {0x10000}), 0xCC01u);
    EXPECT_EQ(s(0x1C, {0x10000, mutex, 1, 0}), 0xCC01u);
    EXPECT_EQ(s(0x34, {0x10000, 0, 1, 0}), 0xCC01u);
    EXPECT_EQ(s(0x35, {0x10000, 0, 1, 0}), 0xCC01u);
}

TEST(ProcessWideKey, TimeoutZeroReleasesTheMutexAndClearsTheKey) {
    uint64_t block = ktest::guest_alloc(0x1000);
    uint64_t mutex = block, key = block + 4;
    word_at(mutex) = 0x10;
    Svc s;
    EXPECT_EQ(s(0x1C, {mutex, key, 0x10, 0}), 0xEA01u);
    EXPECT_EQ(word_at(mutex).load(), 0u);
    EXPECT_EQ(word_at(key).load(), 0u);
    EXPECT_EQ(s(0x1C, {mutex + 2, key, 0x10, 0}), 0xCC01u);
}

TEST(ProcessWideKey, SignalOneThenAllAndQueueBehindAHeldMutex) {
    uint64_t block = ktest::guest_alloc(0x1000);
    uint64_t mutex = block, key = block + 4;
    std::vector<std::thread> waiters;
    std::atomic<int> done{0};
    for (uint32_t i = 0; i < 3; ++i) {
        word_at(mutex) = 0x100 + i; // each waiter holds the mutex as it waits
        waiters.emplace_back([&, i] {
            current_waiter()->priority = i == 1 ? 20 : 44;
            Svc s;
            EXPECT_EQ(s(0x1C, {mutex, key, 0x100 + i, ~0ull}), 0u);
            done.fetch_add(1);
            // Woken holding the mutex: pass it on.
            Svc u;
            uint32_t expected = 0x100 + i;
            if (!word_at(mutex).compare_exchange_strong(expected, 0)) u(0x1B, {mutex});
        });
        wait_for_gauge("kernel.waiters_cv", i + 1);
    }
    EXPECT_EQ(word_at(mutex).load(), 0u);
    EXPECT_EQ(word_at(key).load(), 1u);
    Svc s;
    s(0x1D, {key, 1});
    while (done.load() != 1)
        std::this_thread::yield();
    EXPECT_EQ(gauge("kernel.waiters_cv"), 2) << "count 1 wakes the most urgent only";
    EXPECT_EQ(word_at(key).load(), 1u);
    // With the mutex held, signalled threads queue on it and the word gains the bit.
    while (word_at(mutex).load() != 0)
        std::this_thread::yield();
    word_at(mutex) = 0x999;
    s(0x1D, {key, static_cast<uint64_t>(-1)});
    EXPECT_EQ(word_at(key).load(), 0u);
    EXPECT_EQ(word_at(mutex).load(), 0x999u | kWaiters);
    EXPECT_EQ(gauge("kernel.waiters_mutex"), 2);
    EXPECT_EQ(done.load(), 1);
    s(0x1B, {mutex});
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(word_at(mutex).load(), 0u);
}

#endif // KERNEL_SOAK

// Waiter A (a 50 ms deadline) and waiter B (less urgent, none) wait on one key; a thread takes
// the mutex, signals once and holds the mutex while A's deadline passes. The signal took A onto
// the mutex's queue, so A answers 0 with the mutex once it is released, and B still waits: the
// signal is neither lost nor spent twice.
namespace {
uint64_t g_cv = 0; // [0] mutex, [1] key, then per waiter: result, whether it held the mutex on return
uint32_t* cv_words() {
    return reinterpret_cast<uint32_t*>(g_cv);
}
void cv_wait_entry(GuestContext* ctx, int slot, int64_t timeout) {
    const uint64_t mutex = g_cv, key = g_cv + 4;
    ktest::mutex_lock(ctx, mutex);
    uint32_t r = ktest::svc(ctx, 0x1C, {mutex, key, ktest::my_tag(ctx), static_cast<uint64_t>(timeout)});
    cv_words()[2 + 2 * slot] = r;
    cv_words()[3 + 2 * slot] = (word_at(mutex).load() & ~kWaiters) == ktest::my_tag(ctx);
    ktest::mutex_lock(ctx, mutex); // as the guest's own wait does after a timeout; returns at once when held
    ktest::mutex_unlock(ctx, mutex);
}
void waiter_a(GuestContext* ctx) {
    cv_wait_entry(ctx, 0, 50000000);
}
void waiter_b(GuestContext* ctx) {
    cv_wait_entry(ctx, 1, -1);
}

uint32_t start_thread(ktest::Svc& s, GuestFn entry, uint64_t priority) {
    EXPECT_EQ(s(0x08, {0, ktest::lift(entry), 0, 0, priority, static_cast<uint64_t>(-2)}), 0u);
    const uint32_t h = static_cast<uint32_t>(s.x(1));
    EXPECT_EQ(s(0x09, {h}), 0u);
    return h;
}
// No time limit: the test's timeout ends a thread that never finishes.
void wait_thread_end(ktest::Svc& s, uint32_t h) {
    static const uint64_t array = ktest::guest_alloc(0x1000);
    std::memcpy(reinterpret_cast<void*>(array), &h, 4);
    EXPECT_EQ(s(0x18, {0, array, 1, ~0ull}), 0u);
}

// One round on the real clock, made by the guest main thread: B waits, then A; the signaller
// takes the mutex, signals once signal_after past the moment it saw A wait, and holds the mutex
// for hold. Answers whether the signal took A (A's deadline had not passed yet).
bool cv_signal_round(ktest::Svc& s, std::chrono::microseconds signal_after, std::chrono::milliseconds hold) {
    static const GuestFn a_entry = waiter_a, b_entry = waiter_b;
    const uint64_t mutex = g_cv, key = g_cv + 4;
    for (int i = 2; i < 6; ++i)
        cv_words()[i] = ~0u;
    const uint32_t b = start_thread(s, b_entry, 50);
    qorn_test::wait_until([] { return gauge("kernel.waiters_cv") == 1; });
    const uint32_t a = start_thread(s, a_entry, 44);
    while (gauge("kernel.waiters_cv") != 2) // closely: signal_after is measured from here
        std::this_thread::yield();
    const auto seen = std::chrono::steady_clock::now();
    ktest::mutex_lock(&s.ctx, mutex);
    std::this_thread::sleep_until(seen + signal_after);
    s(0x1D, {key, 1});
    // Settled once the signal returns: B has no deadline, and A never returns to the key.
    const bool took_a = gauge("kernel.waiters_cv") == 1;
    std::this_thread::sleep_for(hold);
    ktest::mutex_unlock(&s.ctx, mutex);
    wait_thread_end(s, a);
    if (took_a) {
        EXPECT_EQ(cv_words()[2], 0u) << "the signal took A: it answers 0, not a timeout";
        EXPECT_EQ(cv_words()[3], 1u) << "and holds the mutex";
        EXPECT_EQ(gauge("kernel.waiters_cv"), 1) << "B still waits for a signal of its own";
        s(0x1D, {key, 1});
    } else {
        EXPECT_EQ(cv_words()[2], 0xEA01u) << "A's deadline passed before the signal, which took B";
    }
    wait_thread_end(s, b);
    EXPECT_EQ(cv_words()[4], 0u);
    EXPECT_EQ(cv_words()[5], 1u);
    EXPECT_EQ(word_at(mutex).load(), 0u);
    EXPECT_EQ(word_at(key).load(), 0u);
    s(0x16, {a});
    s(0x16, {b});
    return took_a;
}
} // namespace

#ifndef KERNEL_SOAK
// The virtual clock of a deterministic run moves only when the test moves it, so the order is
// exact: the signal comes before A's deadline, and the unlock 150 ms later, after A has seen its
// deadline pass (its wait statistics record the end of its wait on the key).
namespace {
constexpr uint64_t kClockStart = 1920000000; // 100 s at 19.2 MHz
uint64_t key_waits_ended() {
    uint64_t n = 0;
    for (const WaitStats& w : snapshot_wait_stats())
        n += w.blocked_count[2];
    return n;
}
} // namespace

TEST(ProcessWideKey, ASignalledWaiterWhoseDeadlinePassesBehindTheHeldMutexTakesIt) {
    zelk::platform::set_env("ZELK_KERNEL_WAIT_STATS", "1");
    zelk::set_deterministic_run(true);
    guest_virtual_clock().store(kClockStart);
    ASSERT_NE(become_main_thread(0x40000, "main"), 0u);
    g_cv = ktest::guest_alloc(0x1000);
    const uint64_t mutex = g_cv, key = g_cv + 4;
    Svc s;
    ASSERT_EQ(s(0x08, {0, ktest::lift(waiter_a), 0, 0, 44, static_cast<uint64_t>(-2)}), 0u);
    const uint32_t a = static_cast<uint32_t>(s.x(1));
    ASSERT_EQ(s(0x08, {0, ktest::lift(waiter_b), 0, 0, 50, static_cast<uint64_t>(-2)}), 0u);
    const uint32_t b = static_cast<uint32_t>(s.x(1));
    ASSERT_EQ(s(0x09, {a}), 0u);
    ASSERT_EQ(s(0x09, {b}), 0u);
    wait_for_gauge("kernel.waiters_cv", 2);
    const uint32_t me = ktest::my_tag(&s.ctx);
    ktest::mutex_lock(&s.ctx, mutex);
    s(0x1D, {key, 1});
    EXPECT_EQ(gauge("kernel.waiters_cv"), 1) << "the signal takes A, the more urgent";
    EXPECT_EQ(gauge("kernel.waiters_mutex"), 1) << "and queues it behind the held mutex";
    EXPECT_EQ(word_at(mutex).load(), me | kWaiters);
    // A's deadline passes while the mutex is held, 150 ms.
    guest_virtual_clock().fetch_add(2880000);
    wake_due_virtual_waits();
    qorn_test::wait_until([] { return key_waits_ended() == 1; });
    ktest::mutex_unlock(&s.ctx, mutex);
    wait_thread_end(s, a);
    EXPECT_EQ(cv_words()[2], 0u) << "A was signalled: it answers 0, not a timeout";
    EXPECT_EQ(cv_words()[3], 1u) << "and holds the mutex";
    EXPECT_EQ(gauge("kernel.waiters_cv"), 1) << "B still waits for a signal of its own";
    s(0x1D, {key, 1});
    wait_thread_end(s, b);
    EXPECT_EQ(cv_words()[4], 0u);
    EXPECT_EQ(cv_words()[5], 1u);
    EXPECT_EQ(word_at(mutex).load(), 0u);
    EXPECT_EQ(word_at(key).load(), 0u);
    detach_main_thread();
    zelk::set_deterministic_run(false);
}

// A queued waiter's priority changed by another thread (SetThreadPriority takes no kernel lock)
// decides the next owner at the unlock. The change and the unlock are not ordered by any lock, as
// in a game: under ThreadSanitizer this is the race of a plain field.
namespace {
uint64_t g_pick = 0; // [0] mutex, [1] count, then the waiters' tags in the order they got the mutex
void pick_waiter_entry(GuestContext* ctx) {
    ktest::mutex_lock(ctx, g_pick);
    uint32_t* w = reinterpret_cast<uint32_t*>(g_pick);
    w[2 + w[1]++] = ktest::my_tag(ctx);
    ktest::mutex_unlock(ctx, g_pick);
}
} // namespace

TEST(ArbitrateLock, APriorityChangedWhileQueuedPicksTheNextOwner) {
    zelk::platform::set_env("ZELK_KERNEL_LOCK_SPIN_US", "0");
    ASSERT_NE(become_main_thread(0x40000, "main"), 0u);
    g_pick = ktest::guest_alloc(0x1000);
    Svc s;
    ktest::mutex_lock(&s.ctx, g_pick);
    const uint32_t slow = start_thread(s, pick_waiter_entry, 44);
    wait_for_gauge("kernel.waiters_mutex", 1);
    const uint32_t fast = start_thread(s, pick_waiter_entry, 40);
    wait_for_gauge("kernel.waiters_mutex", 2);
    std::atomic<bool> changed{false};
    std::thread changer([&] {
        Svc c;
        EXPECT_EQ(c(0x0D, {slow, 20}), 0u);
        changed.store(true, std::memory_order_relaxed);
    });
    while (!changed.load(std::memory_order_relaxed))
        std::this_thread::yield();
    ktest::mutex_unlock(&s.ctx, g_pick);
    wait_thread_end(s, slow);
    wait_thread_end(s, fast);
    changer.join();
    const uint32_t* w = reinterpret_cast<const uint32_t*>(g_pick);
    EXPECT_EQ(w[1], 2u);
    EXPECT_EQ(w[2], slow) << "raised above the other while it waited, it is the next owner";
    EXPECT_EQ(w[3], fast);
    detach_main_thread();
}

// The same on the real clock, as a game meets it: the signal right after A waits, the mutex held
// 150 ms after it. Should a loaded machine keep the signaller off a processor past A's deadline,
// the signal takes B instead, which the round checks as well.
TEST(ProcessWideKey, ASignalledWaiterKeepsItsSignalOnTheRealClock) {
    ASSERT_NE(become_main_thread(0x40000, "main"), 0u);
    g_cv = ktest::guest_alloc(0x1000);
    Svc s;
    if (!cv_signal_round(s, std::chrono::microseconds(0), std::chrono::milliseconds(150)))
        std::printf("A's deadline passed before the signal: the round checked that the signal took B\n");
    detach_main_thread();
}

TEST(AddressWaits, WaitConditionsAndSignalModifications) {
    uint64_t a = ktest::guest_alloc(0x1000);
    Svc s;
    struct WaitCase {
        uint32_t type;
        int32_t word, value;
        uint32_t result;
        int32_t after;
    } waits[] = {
        {1, 6, 6, 0xFA01, 6}, {1, 5, 6, 0xEA01, 4}, {0, 5, 6, 0xEA01, 5},
        {0, 6, 6, 0xFA01, 6}, {2, 6, 6, 0xEA01, 6}, {2, 5, 6, 0xFA01, 5},
    };
    for (const WaitCase& c : waits) {
        word_at(a) = static_cast<uint32_t>(c.word);
        EXPECT_EQ(s(0x34, {a, c.type, static_cast<uint32_t>(c.value), 0}), c.result)
            << c.type << " " << c.word;
        EXPECT_EQ(static_cast<int32_t>(word_at(a).load()), c.after) << c.type << " " << c.word;
    }
    EXPECT_EQ(s(0x34, {a + 2, 0, 1, 0}), 0xCC01u);
    EXPECT_EQ(s(0x34, {a, 3, 1, 0}), 0xF001u);
    EXPECT_EQ(s(0x35, {a, 3, 1, 0}), 0xF001u);
    word_at(a) = 8;
    EXPECT_EQ(s(0x35, {a, 1, 7, 1}), 0xFA01u) << "type 1 needs the word to equal the value";
    EXPECT_EQ(word_at(a).load(), 8u);
}

TEST(AddressWaits, SignalTypeTwoDependsOnTheWaiterCount) {
    struct Case {
        int waiters;
        int32_t count;
        uint32_t after;
        int woken;
    } cases[] = {{0, 1, 8, 0}, {2, 1, 7, 1}, {2, 2, 6, 2}, {2, -1, 5, 2}};
    for (const Case& c : cases) {
        uint64_t a = ktest::guest_alloc(0x1000);
        word_at(a) = 0; // waiters wait while the word is below 1
        std::atomic<int> woken{0};
        std::vector<std::thread> threads;
        // The waits have no time limit: the last signal below releases whoever is left.
        for (int i = 0; i < c.waiters; ++i)
            threads.emplace_back([&] {
                Svc w;
                EXPECT_EQ(w(0x34, {a, 0, 1, ~0ull}), 0u);
                woken.fetch_add(1);
            });
        wait_for_gauge("kernel.waiters_addr", c.waiters);
        word_at(a) = 7;
        Svc s;
        EXPECT_EQ(s(0x35, {a, 2, 7, static_cast<uint64_t>(static_cast<int64_t>(c.count))}), 0u);
        EXPECT_EQ(word_at(a).load(), c.after) << c.waiters << " " << c.count;
        // The signal took the woken ones off the list before it returned; they run when they may.
        EXPECT_EQ(gauge("kernel.waiters_addr"), c.waiters - c.woken) << c.waiters << " " << c.count;
        qorn_test::wait_until([&] { return woken.load() >= c.woken; });
        EXPECT_EQ(woken.load(), c.woken);
        s(0x35, {a, 0, 0, static_cast<uint64_t>(-1)}); // release the rest
        for (auto& t : threads)
            t.join();
    }
}

#endif // KERNEL_SOAK

// --- Stress on guest threads ---
// The mutex hands the word to the next waiter (as the console does), so a contended
// increment costs a wake; the default run uses fewer rounds than the soak.

struct Shared {
    uint32_t mutex;
    uint32_t not_empty;
    uint32_t not_full;
    uint32_t pad;
    uint64_t counter;
    uint32_t queue[8];
    uint32_t head, tail, size;
    uint32_t produced_done;
    uint64_t consumed_sum;
    uint64_t consumed_count;
    uint32_t items_word; // address-wait variant: available items
    uint32_t space_word; // free slots
};
Shared* g_shared = nullptr;
uint64_t addr(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}

#ifdef KERNEL_SOAK
#define STRESS_SUITE ArbitrationSoak
constexpr int kIncrements = 100000;
constexpr int kItems = 200000;
#else
#define STRESS_SUITE ArbitrationStress
constexpr int kIncrements = 5000;
constexpr int kItems = 20000;
#endif
// Under Wine every host wait is a round trip to the one wine server that all the tests running
// beside this one share; the condition-variable queue hands the mutex over on nearly every item,
// so the Windows run queues fewer items to stay far inside the finish bound on a busy machine.
#ifdef KERNEL_SOAK
constexpr int kDeadlineRaces = 1000;
#else
constexpr int kDeadlineRaces = 20;
#endif
#if defined(_WIN32) && !defined(KERNEL_SOAK)
constexpr int kCvItems = kItems / 5;
#else
constexpr int kCvItems = kItems;
#endif

void increment_entry(GuestContext* ctx) {
    for (int i = 0; i < kIncrements; ++i) {
        ktest::mutex_lock(ctx, addr(&g_shared->mutex));
        g_shared->counter = g_shared->counter + 1;
        ktest::mutex_unlock(ctx, addr(&g_shared->mutex));
    }
}

void producer_entry(GuestContext* ctx) {
    Shared* q = g_shared;
    for (uint32_t item = 1; item <= kCvItems; ++item) {
        ktest::mutex_lock(ctx, addr(&q->mutex));
        while (q->size == 8)
            ktest::cond_wait(ctx, addr(&q->not_full), addr(&q->mutex), -1);
        q->queue[q->tail] = item;
        q->tail = (q->tail + 1) % 8;
        q->size += 1;
        ktest::cond_signal(ctx, addr(&q->not_empty), 1);
        ktest::mutex_unlock(ctx, addr(&q->mutex));
    }
}

void consumer_entry(GuestContext* ctx) {
    Shared* q = g_shared;
    for (;;) {
        ktest::mutex_lock(ctx, addr(&q->mutex));
        while (q->size == 0 && q->consumed_count < 2ull * kCvItems)
            ktest::cond_wait(ctx, addr(&q->not_empty), addr(&q->mutex), 50000000); // timeouts mixed in
        if (q->consumed_count == 2ull * kCvItems) {
            ktest::cond_signal(ctx, addr(&q->not_empty), -1);
            ktest::mutex_unlock(ctx, addr(&q->mutex));
            return;
        }
        q->consumed_sum += q->queue[q->head];
        q->head = (q->head + 1) % 8;
        q->size -= 1;
        q->consumed_count += 1;
        if (q->consumed_count == 2ull * kCvItems) ktest::cond_signal(ctx, addr(&q->not_empty), -1);
        ktest::cond_signal(ctx, addr(&q->not_full), 1);
        ktest::mutex_unlock(ctx, addr(&q->mutex));
    }
}

// A counting semaphore on WaitForAddress type 1 / SignalToAddress: down decrements the word or
// sleeps while it is 0.
void sem_down(GuestContext* ctx, uint32_t* word) {
    for (;;) {
        std::atomic_ref<uint32_t> w(*word);
        uint32_t v = w.load();
        if (static_cast<int32_t>(v) > 0) {
            if (w.compare_exchange_strong(v, v - 1)) return;
            continue;
        }
        ktest::svc(ctx, 0x34, {addr(word), 2, 0, ~0ull}); // wait while it equals 0
    }
}
void sem_up(GuestContext* ctx, uint32_t* word) {
    std::atomic_ref<uint32_t>(*word).fetch_add(1);
    ktest::svc(ctx, 0x35, {addr(word), 0, 0, 1});
}

void address_producer(GuestContext* ctx) {
    Shared* q = g_shared;
    for (uint32_t item = 1; item <= kItems; ++item) {
        sem_down(ctx, &q->space_word);
        ktest::mutex_lock(ctx, addr(&q->mutex));
        q->queue[q->tail] = item;
        q->tail = (q->tail + 1) % 8;
        ktest::mutex_unlock(ctx, addr(&q->mutex));
        sem_up(ctx, &q->items_word);
    }
}

void address_consumer(GuestContext* ctx) {
    Shared* q = g_shared;
    for (int i = 0; i < kItems; ++i) {
        sem_down(ctx, &q->items_word);
        ktest::mutex_lock(ctx, addr(&q->mutex));
        q->consumed_sum += q->queue[q->head];
        q->head = (q->head + 1) % 8;
        q->consumed_count += 1;
        ktest::mutex_unlock(ctx, addr(&q->mutex));
        sem_up(ctx, &q->space_word);
    }
}

// Eight threads count through the guest mutex while each keeps changing the priority and the
// cores of the next one, so the queues pick their next owner by priorities that change under
// them.
constexpr int kChangers = 8;
uint32_t g_changer_handles[kChangers];

void increment_and_change_entry(GuestContext* ctx) {
    const uint32_t me = ktest::my_tag(ctx);
    int index = 0;
    while (g_changer_handles[index] != me)
        ++index;
    const uint32_t next = g_changer_handles[(index + 1) % kChangers];
    for (int i = 0; i < kIncrements; ++i) {
        if (i % 4 == 0) {
            const uint64_t step = static_cast<uint64_t>(i / 4 + index);
            EXPECT_EQ(ktest::svc(ctx, 0x0D, {next, 40 + step % 12}), 0u);
            EXPECT_EQ(ktest::svc(ctx, 0x0F, {next, static_cast<uint64_t>(-1), 1 + step % 7}), 0u);
        }
        ktest::mutex_lock(ctx, addr(&g_shared->mutex));
        g_shared->counter = g_shared->counter + 1;
        ktest::mutex_unlock(ctx, addr(&g_shared->mutex));
    }
}

// handles_out, when given, gets the handles before the threads start.
std::vector<uint32_t> run_guest_threads(const std::vector<uint64_t>& entries,
                                        uint32_t* handles_out = nullptr) {
    Svc s;
    std::vector<uint32_t> handles;
    for (uint64_t e : entries) {
        EXPECT_EQ(s(0x08, {0, e, 0, 0, 44, static_cast<uint64_t>(-2)}), 0u);
        handles.push_back(static_cast<uint32_t>(s.x(1)));
    }
    if (handles_out) std::copy(handles.begin(), handles.end(), handles_out);
    for (uint32_t h : handles)
        EXPECT_EQ(s(0x09, {h}), 0u);
    uint64_t array = ktest::guest_alloc(0x1000);
    // No time limit: how long the threads take depends on the machine's load (and the thread
    // sanitizer's); the test's timeout ends threads that never finish.
    for (uint32_t h : handles) {
        std::memcpy(reinterpret_cast<void*>(array), &h, 4);
        EXPECT_EQ(s(0x18, {0, array, 1, ~0ull}), 0u) << "thread did not finish";
    }
    return handles;
}

TEST(STRESS_SUITE, SixteenThreadsCountExactlyThroughTheGuestMutex) {
    g_shared = reinterpret_cast<Shared*>(ktest::guest_alloc(0x1000));
    uint64_t entry = ktest::lift(increment_entry);
    run_guest_threads(std::vector<uint64_t>(16, entry));
    EXPECT_EQ(g_shared->counter, 16ull * kIncrements);
    EXPECT_EQ(g_shared->mutex, 0u);
    EXPECT_EQ(gauge("kernel.waiters_mutex"), 0);
}

TEST(STRESS_SUITE, EightThreadsCountExactlyWhileChangingEachOthersPriorities) {
    g_shared = reinterpret_cast<Shared*>(ktest::guest_alloc(0x1000));
    uint64_t entry = ktest::lift(increment_and_change_entry);
    run_guest_threads(std::vector<uint64_t>(kChangers, entry), g_changer_handles);
    EXPECT_EQ(g_shared->counter, static_cast<uint64_t>(kChangers) * kIncrements);
    EXPECT_EQ(g_shared->mutex, 0u);
    EXPECT_EQ(gauge("kernel.waiters_mutex"), 0);
}

TEST(STRESS_SUITE, BoundedQueueOverTheConditionVariableCalls) {
    g_shared = reinterpret_cast<Shared*>(ktest::guest_alloc(0x1000));
    uint64_t p = ktest::lift(producer_entry), c = ktest::lift(consumer_entry);
    run_guest_threads({p, c, p, c, c});
    uint64_t n = kCvItems;
    EXPECT_EQ(g_shared->consumed_count, 2 * n);
    EXPECT_EQ(g_shared->consumed_sum, n * (n + 1));
    EXPECT_EQ(gauge("kernel.waiters_cv"), 0);
}

TEST(STRESS_SUITE, BoundedQueueOverAddressWaits) {
    g_shared = reinterpret_cast<Shared*>(ktest::guest_alloc(0x1000));
    g_shared->space_word = 8;
    uint64_t p = ktest::lift(address_producer), c = ktest::lift(address_consumer);
    run_guest_threads({p, c, p, c});
    uint64_t n = kItems;
    EXPECT_EQ(g_shared->consumed_count, 2 * n);
    EXPECT_EQ(g_shared->consumed_sum, n * (n + 1));
    EXPECT_EQ(gauge("kernel.waiters_addr"), 0);
}

// Signals racing A's deadline, up to 300 us either side of it, the mutex held 2 ms after each:
// whichever way a round goes, the signal is neither lost nor spent twice.
TEST(STRESS_SUITE, SignalsRacingAWaitersDeadlineAreNeitherLostNorSpentTwice) {
    ASSERT_NE(become_main_thread(0x40000, "main"), 0u);
    g_cv = ktest::guest_alloc(0x1000);
    Svc s;
    int rounds = 0, took_a = 0;
    for (; rounds < kDeadlineRaces && !HasFailure(); ++rounds) {
        const auto signal_after = std::chrono::microseconds(50000 - 300 + (rounds * 37) % 600);
        took_a += cv_signal_round(s, signal_after, std::chrono::milliseconds(2));
    }
    std::printf("%d rounds: the signal took A in %d, A's deadline came first in %d\n", rounds, took_a,
                rounds - took_a);
    detach_main_thread();
}

#ifndef KERNEL_SOAK
// The waiter spins for half an hour: the hand-off always comes within the spin, however long a
// loaded machine keeps the signalling thread off a processor (a 20 ms spin ran out under Wine),
// and the test's timeout bounds a spin that is never ended.
TEST(ArbitrateLock, SpinPhaseCatchesAQuickHandOffAndTheStatisticsSeeIt) {
    zelk::platform::set_env("ZELK_KERNEL_WAIT_SPIN", "on");
    zelk::platform::set_env("ZELK_KERNEL_SPIN_US", "1800000000");
    zelk::platform::set_env("ZELK_KERNEL_SPIN_THREADS", "");
    zelk::platform::set_env("ZELK_KERNEL_LOCK_SPIN_US", "0");
    zelk::platform::set_env("ZELK_KERNEL_WAIT_STATS", "1");
    ASSERT_EQ(read_kernel_spin_settings().spin_us, 1800000000);
    uint64_t mutex = ktest::guest_alloc(0x1000);
    word_at(mutex) = 0x10 | kWaiters;
    std::thread waiter([&] {
        Svc s;
        EXPECT_EQ(s(0x1A, {0x10, mutex, 0x20}), 0u);
    });
    wait_for_gauge("kernel.waiters_mutex", 1);
    Svc s;
    s(0x1B, {mutex});
    waiter.join();
    EXPECT_EQ(word_at(mutex).load(), 0x20u);
    std::vector<WaitStats> stats = snapshot_wait_stats();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].blocked_count[1], 1u);
    EXPECT_EQ(stats[0].spin_catches, 1u) << "woken within the spin";
    EXPECT_EQ(stats[0].woken_count, 0u) << "a spin catch has no sleep latency";
}
#endif
