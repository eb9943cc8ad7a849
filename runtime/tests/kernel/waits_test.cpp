// WaitSynchronization and its wakes, cancellation, per-object wakes, the wait pump, the
// waiter gauges, and timeouts measured against CLOCK_MONOTONIC.
#include "kernel_support.h"

#include "core/metrics.h"
#include "kernel/handle_table.h"
#include "kernel/kernel_lock.h"
#include "kernel/kthread.h"
#include "platform/thread_info.h"
#include "support/gauges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

using namespace zelk::kernel;
using ktest::Svc;

namespace {

// The fallback of -12345 can be neither a waiter count nor the -1 a gauge answers while the kernel
// lock is held, so the tests cannot mistake it for either.
int64_t gauge(const char* name) {
    return qorn_test::gauge(name, -12345);
}

struct Pair {
    uint32_t write = 0, read = 0;
};
// Service 0x45 leaves one handle in x1 and the other in x2. Both lead to the same event, so a
// signal through one end is seen by a wait on the other.
Pair make_pair_handles() {
    Svc s;
    EXPECT_EQ(s(0x45, {}), 0u);
    return {static_cast<uint32_t>(s.x(1)), static_cast<uint32_t>(s.x(2))};
}

// A handle array in guest memory.
uint64_t handle_array(const std::vector<uint32_t>& handles) {
    // Handles lie packed at 4 bytes each, so one 0x1000-byte block has room for 1024. The longest
    // array here has 65 and takes 260 bytes.
    uint64_t a = ktest::guest_alloc(0x1000);
    std::memcpy(reinterpret_cast<void*>(a), handles.data(), 4 * handles.size());
    return a;
}

struct WaitResult {
    uint32_t result;
    uint32_t index;
};
// The timeout is in nanoseconds, and -1 turns into all ones, the wait without limit. The index is
// what the service leaves in x1, and it names an entry of the array only when the result is 0.
WaitResult wait(const std::vector<uint32_t>& handles, int64_t timeout, uint64_t count_override = ~0ull) {
    Svc s;
    uint64_t count = count_override == ~0ull ? handles.size() : count_override;
    uint32_t r = s(0x18, {0, handle_array(handles), count, static_cast<uint64_t>(timeout)});
    return {r, static_cast<uint32_t>(s.x(1))};
}

} // namespace

// Sixty-five copies of a valid handle make the count the only thing wrong, so 0xEE01 comes from
// the limit of 64. One unknown handle behind a valid one fails the whole call with 0xE401 and the
// index 0xFFFFFFFF.
TEST(WaitSynchronization, ArgumentErrors) {
    Pair p = make_pair_handles();
    std::vector<uint32_t> many(65, p.read);
    Svc s;
    s.ctx.x[1] = 0x77;
    EXPECT_EQ(s(0x18, {0, handle_array(many), 65, 0}), 0xEE01u);
    EXPECT_EQ(wait({p.read, 0x99999}, 0).result, 0xE401u);
    EXPECT_EQ(wait({p.read, 0x99999}, 0).index, 0xFFFFFFFFu);
    // The handle array must be readable guest memory.
    EXPECT_EQ(s(0x18, {0, 0x10, 1, 0}), 0xE601u);
    // 64 valid handles wait normally.
    std::vector<uint32_t> sixty_four(64, p.read);
    // The signal goes through the write handle, which stands last. Index 0 is still expected,
    // because the read handles in front of it see the same signal and the lowest position wins.
    sixty_four[63] = p.write;
    Svc sig;
    sig(0x11, {p.write});
    WaitResult r = wait(sixty_four, 0);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.index, 0u);
}

TEST(WaitSynchronization, TimeoutsIndexAndThreadHandles) {
    Pair a = make_pair_handles(), b = make_pair_handles();
    // How soon they return depends on the machine's load; that they time out at all is the point.
    EXPECT_EQ(wait({a.read}, 0).result, 0xEA01u);
    // One nanosecond takes the path of a real timed wait, where a timeout of 0 is only a poll.
    EXPECT_EQ(wait({a.read}, 1).result, 0xEA01u);
    Svc s;
    s(0x11, {a.write});
    s(0x11, {b.write});
    // The event a was signalled first but stands second in the array. Index 0 therefore shows that
    // the array's order decides, not the order of the signals.
    WaitResult r = wait({b.read, a.read}, -1);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.index, 0u) << "the first signalled object in handle order";
}

TEST(WaitSynchronization, SignalFromAnotherThreadWakesEitherEnd) {
    Pair p = make_pair_handles();
    for (bool read_end_signal : {true, false}) {
        Svc s;
        // The signal of the first pass is still set when the second begins. Without clearing it
        // here, the second wait would return at once and prove nothing about its own signaller.
        s(0x12, {p.read});
        std::thread signaller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            Svc t;
            t(0x11, {read_end_signal ? p.read : p.write});
        });
        // The limit of 5 s turns a lost wake into a failed result instead of a test that hangs.
        WaitResult r = wait({read_end_signal ? p.write : p.read}, 5000000000);
        signaller.join();
        EXPECT_EQ(r.result, 0u);
    }
}

// Address of the block shared by the test and its guest thread. It has to be set before the thread
// starts.
uint64_t g_slots = 0;
uint64_t* slots() {
    return reinterpret_cast<uint64_t*>(g_slots);
}

// [0] event handle; [1..3] the three wait results; [4] set before the last wait.
void cancel_entry(GuestContext* ctx) {
    uint64_t array = reinterpret_cast<uint64_t>(&slots()[0]); // guest memory, the low word
    slots()[1] = ktest::svc(ctx, 0x18, {0, array, 1, ~0ull});
    slots()[2] = ktest::svc(ctx, 0x18, {0, array, 1, ~0ull});
    // The release store pairs with the test's acquire load: whoever sees slot 4 set also sees the
    // results in slots 1 and 2.
    __atomic_store_n(&slots()[4], 1, __ATOMIC_RELEASE);
    slots()[3] = ktest::svc(ctx, 0x18, {0, 0, 0, ~0ull}); // no handles, no limit
}

TEST(CancelSynchronization, PendingCancelEndsTheNextWaitOnlyAndAZeroHandleWait) {
    g_slots = ktest::guest_alloc(0x1000);
    Pair p = make_pair_handles();
    slots()[0] = p.read;
    Svc s;
    // With the event signalled in advance, an undisturbed wait returns 0. The 0xEC01 of the first
    // wait can then come only from the cancellation requested before the thread started, and the 0
    // of the second shows that the request was used up.
    s(0x11, {p.write});
    ASSERT_EQ(s(0x08, {0, ktest::lift(cancel_entry), 0, 0, 44, static_cast<uint64_t>(-2)}), 0u);
    uint32_t thread = static_cast<uint32_t>(s.x(1));
    EXPECT_EQ(s(0x19, {thread}), 0u); // before it ever waits
    ASSERT_EQ(s(0x09, {thread}), 0u);
    while (!__atomic_load_n(&slots()[4], __ATOMIC_ACQUIRE))
        std::this_thread::yield();
    // Slot 4 is set just before the last wait, so this pause gives the thread time to enter it.
    // Slot 3 is not written before that wait ends, so the check for 0 relies on guest_alloc
    // returning zeroed memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(slots()[3], 0u) << "a wait on no handles ends only by cancellation";
    EXPECT_EQ(s(0x19, {thread}), 0u);
    // The thread's handle is signalled when the thread ends. After this wait its slots no longer
    // change and plain reads are enough.
    EXPECT_EQ(wait({thread}, 5000000000).result, 0u);
    EXPECT_EQ(slots()[1], 0xEC01u) << "cancelled even though the event is signalled";
    EXPECT_EQ(slots()[2], 0u);
    EXPECT_EQ(slots()[3], 0xEC01u);
    // An event's handle is refused as if it were unknown, because only a thread can be cancelled.
    EXPECT_EQ(s(0x19, {p.read}), 0xE401u);
}

// 64 threads idle on other events: a signal wakes only the waiter on its own event.
TEST(KernelWakes, ASignalWakesOnlyItsOwnObjectsWaiters) {
    constexpr int kIdle = 64;
    Pair target = make_pair_handles();
    std::vector<Pair> idle;
    for (int i = 0; i < kIdle; ++i)
        idle.push_back(make_pair_handles());
    std::vector<std::thread> waiters;
    for (int i = 0; i < kIdle; ++i)
        waiters.emplace_back([&, i] { EXPECT_EQ(wait({idle[i].read}, 5000000000).result, 0u); });
    // Polls until all 64 threads are inside their waits. A reading of -1, taken while the lock is
    // held, just goes round again. The exact comparison needs a kernel without other waiters.
    while (gauge("kernel.waiters_sync") != kIdle)
        std::this_thread::yield();
    std::atomic<bool> target_woken{false};
    std::thread target_waiter([&] {
        EXPECT_EQ(wait({target.read}, 5000000000).result, 0u);
        target_woken = true;
    });
    while (gauge("kernel.waiters_sync") != kIdle + 1)
        std::this_thread::yield();
    // Taken once all 65 waiters are blocked, so the differences below come from the one signal: 1
    // wake and 64 waiters passed over.
    uint64_t wakes = sync_wakes(), skipped = sync_wakes_skipped(), deferred = wakes_after_unlock();
    Svc s;
    s(0x11, {target.write});
    target_waiter.join();
    EXPECT_TRUE(target_woken);
    EXPECT_EQ(wakes_after_unlock(), deferred + 1) << "a host thread's wake waits for the lock's release too";
    EXPECT_EQ(sync_wakes(), wakes + 1) << "only the target's waiter is woken";
    EXPECT_EQ(sync_wakes_skipped(), skipped + kIdle);
    EXPECT_EQ(gauge("kernel.waiters_sync"), kIdle) << "the idle waiters still wait";
    // The idle waits run out 5 s after they began, so everything above has to finish within that
    // time or they end with a timeout.
    for (const Pair& p : idle)
        s(0x11, {p.write});
    for (std::thread& t : waiters)
        t.join();
    EXPECT_EQ(gauge("kernel.waiters_sync"), 0);
}

TEST(KernelWakes, WaiterGaugesReadMinusOneWhileTheLockIsHeld) {
    EXPECT_EQ(gauge("kernel.waiters_sync"), 0);
    lock_kernel();
    int64_t busy = 0;
    // The gauge is read on a second thread while this one holds the lock. The join comes before
    // the unlock, so a gauge that blocked on the lock would hang the test instead of answering -1.
    std::thread reader([&] { busy = gauge("kernel.waiters_mutex"); });
    reader.join();
    unlock_kernel();
    EXPECT_EQ(busy, -1);
    EXPECT_FALSE(kernel_lock_held());
}

TEST(KernelWakes, WaitPumpRunsAboutEvery10msOnItsThread) {
    static std::atomic<int> pumps{0};
    set_wait_pump(zelk::platform::current_thread_id(), [] { pumps.fetch_add(1); });
    Pair p = make_pair_handles();
    const uint64_t t0 = ktest::monotonic_ns();
    EXPECT_EQ(wait({p.read}, 105000000).result, 0xEA01u);
    const uint64_t took_ms = (ktest::monotonic_ns() - t0) / 1000000;
    // It runs on the waiting thread while it waits, and never more often than every 10 ms of
    // the wait as it really went (a loaded machine stretches the gaps, never shortens them).
    EXPECT_GE(pumps.load(), 1);
    // A wait that really took 105 ms allows 105 / 10 + 1 = 11 calls, one that stretched to 200 ms
    // allows 21.
    EXPECT_LE(pumps.load(), static_cast<int>(took_ms / 10 + 1)) << took_ms << " ms";
    // The callback is tied to this thread's id, so it is removed before later tests wait on the
    // same thread.
    set_wait_pump(0, nullptr);
}

TEST(KernelTimeouts, WaitsNeverEndEarly) {
    Pair p = make_pair_handles();
    std::vector<int64_t> overshoot;
    for (int64_t timeout : {1000000ll, 2500000ll, 5000000ll}) {
        for (int i = 0; i < 20; ++i) {
            uint64_t t0 = ktest::monotonic_ns();
            ASSERT_EQ(wait({p.read}, timeout).result, 0xEA01u);
            int64_t took = static_cast<int64_t>(ktest::monotonic_ns() - t0);
            ASSERT_GE(took, timeout) << "timed out early";
            overshoot.push_back(took - timeout);
        }
    }
    std::sort(overshoot.begin(), overshoot.end());
    // Three timeouts of 20 rounds give 60 samples, and 60 * 99 / 100 = 59 is the last index, so
    // here the 99th percentile is the largest overshoot. It is only reported; the test fails on
    // early returns alone.
    int64_t p99 = overshoot[overshoot.size() * 99 / 100];
    std::printf("WaitSynchronization timeout overshoot: median %lld us, 99th percentile %lld us\n",
                static_cast<long long>(overshoot[overshoot.size() / 2] / 1000),
                static_cast<long long>(p99 / 1000));
    RecordProperty("overshoot_p99_us", static_cast<int>(p99 / 1000));
}

namespace {
uint64_t g_defer_slots = 0;
void defer_entry(GuestContext* ctx) {
    uint64_t* s = reinterpret_cast<uint64_t*>(g_defer_slots);
    s[1] = ktest::svc(ctx, 0x18, {0, g_defer_slots, 1, ~0ull});
}
} // namespace

// Deferred wakes are the default, for guest threads and host threads alike.
TEST(KernelWakes, WakesUnderTheLockWaitForItsRelease) {
    g_defer_slots = ktest::guest_alloc(0x1000);
    Pair p = make_pair_handles();
    reinterpret_cast<uint64_t*>(g_defer_slots)[0] = p.read;
    // 0x77 is no result of the wait, so the 0 checked at the end must have been written by the
    // guest thread.
    reinterpret_cast<uint64_t*>(g_defer_slots)[1] = 0x77;
    Svc s;
    ASSERT_EQ(s(0x08, {0, ktest::lift(defer_entry), 0, 0, 44, static_cast<uint64_t>(-2)}), 0u);
    uint32_t thread = static_cast<uint32_t>(s.x(1));
    ASSERT_EQ(s(0x09, {thread}), 0u);
    while (gauge("kernel.waiters_sync") != 1)
        std::this_thread::yield();
    uint64_t before = wakes_after_unlock();
    s(0x11, {p.write});
    EXPECT_EQ(wait({thread}, 5000000000).result, 0u);
    EXPECT_EQ(reinterpret_cast<uint64_t*>(g_defer_slots)[1], 0u) << "the deferred wake still arrives";
    // At least one rather than exactly one, because the wait on the thread's handle can add a
    // deferred wake of its own.
    EXPECT_GE(wakes_after_unlock(), before + 1);
}
