// The texture cache upgrade queue: refusals (no threads, full, duplicate, stopping), the
// workers' loop with failures and exceptions, stopping that joins the workers and drops the
// waiting jobs, and the timed wait on the monotonic clock. Also built under ThreadSanitizer.
#include "gfx/nvn/textures/texture_cache_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

using namespace zelk::nvn;

namespace {
// A job that holds its worker until the queue stops or it is released.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> started{0}, ran{0};
    UpgradeJob job(bool result = true) {
        return [this, result](const std::atomic<bool>& stop) {
            started.fetch_add(1);
            while (!open.load() && !stop.load())
                std::this_thread::yield();
            ran.fetch_add(1);
            return result && !stop.load();
        };
    }
};
template <typename F> void wait_until(F&& f) {
    while (!f())
        std::this_thread::yield();
}
} // namespace

TEST(UpgradeQueue, Refusals) {
    UpgradeQueue none(UpgradeSettings{0, 1000});
    EXPECT_FALSE(none.enqueue(1, 10, [](const std::atomic<bool>&) { return true; }))
        << "no threads: nothing is queued";

    UpgradeQueue stopping(UpgradeSettings{1, 1000});
    stopping.set_stop_flag(true);
    EXPECT_FALSE(stopping.enqueue(1, 10, [](const std::atomic<bool>&) { return true; }))
        << "nothing is queued while stopping";
    stopping.set_stop_flag(false);

    Gate gate;
    UpgradeQueue q(UpgradeSettings{1, 1000});
    EXPECT_TRUE(q.enqueue(1, 600, gate.job()));
    EXPECT_FALSE(q.enqueue(1, 10, gate.job())) << "the key is already queued";
    EXPECT_FALSE(q.enqueue(2, 401, gate.job())) << "600 + 401 bytes pass the limit";
    EXPECT_TRUE(q.enqueue(3, 400, gate.job())) << "exactly the limit fits";
    EXPECT_EQ(q.counters().refused_full, 1u);
    EXPECT_EQ(q.counters().held, 1000u);
    EXPECT_EQ(q.worker_count(), 1u);
    gate.open = true;
    wait_until([&] { return q.counters().upgraded == 2; });
    EXPECT_EQ(q.counters().held, 0u);
    EXPECT_FALSE(q.wanted(1));
    EXPECT_FALSE(q.enqueue(1, 10, gate.job())) << "a finished key is not upgraded twice in a run";
    EXPECT_TRUE(q.wanted(4));
    q.stop();
    EXPECT_TRUE(q.enqueue(1, 10, gate.job())) << "after a stop the keys are forgotten";
    wait_until([&] { return q.counters().upgraded == 1; });
}

TEST(UpgradeQueue, FailuresAndExceptionsAreCountedAndTheWorkerCarriesOn) {
    UpgradeQueue q(UpgradeSettings{2, 1 << 20});
    EXPECT_TRUE(q.enqueue(1, 1, [](const std::atomic<bool>&) -> bool { throw std::runtime_error("no"); }));
    EXPECT_TRUE(q.enqueue(2, 1, [](const std::atomic<bool>&) { return false; }));
    EXPECT_TRUE(q.enqueue(3, 1, [](const std::atomic<bool>&) { return true; }));
    wait_until([&] {
        auto c = q.counters();
        return c.upgraded + c.failed == 3;
    });
    EXPECT_EQ(q.counters().failed, 2u);
    EXPECT_EQ(q.counters().upgraded, 1u);
    EXPECT_LE(q.worker_count(), 2u);
}

TEST(UpgradeQueue, StopJoinsTheWorkersAndDropsWaitingJobs) {
    Gate gate;
    UpgradeQueue q(UpgradeSettings{1, 1 << 20});
    ASSERT_TRUE(q.enqueue(1, 1, gate.job()));
    ASSERT_TRUE(q.enqueue(2, 1, gate.job()));
    wait_until([&] { return gate.started.load() == 1; });
    q.stop();
    // The running job saw the flag and ended before stop returned; the waiting one never ran.
    EXPECT_EQ(gate.ran.load(), 1);
    EXPECT_EQ(gate.started.load(), 1);
    EXPECT_EQ(q.worker_count(), 0u);
    const auto c = q.counters();
    EXPECT_EQ(c.waiting, 0u);
    EXPECT_EQ(c.held, 0u);
    EXPECT_EQ(c.failed, 0u) << "counters are cleared";
    // The queue takes work again, with a new worker.
    gate.open = true;
    ASSERT_TRUE(q.enqueue(2, 1, gate.job()));
    wait_until([&] { return q.counters().upgraded == 1; });
    EXPECT_EQ(q.worker_count(), 1u);
}

TEST(UpgradeQueue, TimedWaitFollowsTheMonotonicClock) {
    UpgradeQueue q(UpgradeSettings{1, 1 << 20});
    std::unique_lock lock(q.mutex());
    const auto t0 = std::chrono::steady_clock::now(); // CLOCK_MONOTONIC
    q.wait_ms(lock, 100);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    q.wait_ms(lock, 0);  // returns at once
    q.wait_ms(lock, -5); // so does a negative span
    // A stop raised meanwhile ends a day-long wait.
    std::thread stopper([&] { q.set_stop_flag(true); });
    q.wait_ms(lock, 86400000);
    lock.unlock();
    stopper.join();
}
