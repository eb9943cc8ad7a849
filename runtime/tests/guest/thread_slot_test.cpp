// The per-thread slots under the guest-call paths' state: each thread sees only its own
// values, a new thread starts with every slot null, values survive other threads coming and
// going, and the direct load names the same storage as the system's own TLS call.
#include "platform/thread_slot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

using namespace zelk::platform;

namespace {

ThreadSlot slot_at(uint32_t s) {
    return static_cast<ThreadSlot>(s);
}

void* tag(uint32_t thread, uint32_t s) {
    return reinterpret_cast<void*>(uintptr_t{thread} << 8 | (s + 1));
}

// Every slot of the calling thread is null.
bool all_null() {
    for (uint32_t s = 0; s < kThreadSlotCount; ++s)
        if (thread_slot(slot_at(s)) || thread_slot_from_system(slot_at(s))) return false;
    return true;
}

void set_all(uint32_t thread) {
    for (uint32_t s = 0; s < kThreadSlotCount; ++s)
        set_thread_slot(slot_at(s), tag(thread, s));
}

// Every slot of the calling thread holds this thread's tag, read both ways.
bool all_tagged(uint32_t thread) {
    for (uint32_t s = 0; s < kThreadSlotCount; ++s)
        if (thread_slot(slot_at(s)) != tag(thread, s) ||
            thread_slot_from_system(slot_at(s)) != tag(thread, s))
            return false;
    return true;
}

// Rounds of threads that all hold their values at once: each one starts null, sets its slots,
// waits until every thread of the round has set its own, then finds its values intact.
void check_rounds(uint32_t rounds, uint32_t threads) {
    set_all(0);
    for (uint32_t round = 0; round < rounds; ++round) {
        std::mutex m;
        std::condition_variable cv;
        uint32_t ready = 0;
        std::vector<char> fresh(threads), kept(threads), met(threads);
        std::vector<std::thread> pool;
        for (uint32_t t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                uint32_t id = 1 + round * threads + t;
                fresh[t] = all_null();
                set_all(id);
                {
                    std::unique_lock<std::mutex> lock(m);
                    ++ready;
                    cv.notify_all();
                    met[t] = cv.wait_for(lock, std::chrono::seconds(60), [&] { return ready == threads; });
                }
                kept[t] = all_tagged(id);
            });
        for (std::thread& t : pool)
            t.join();
        for (uint32_t t = 0; t < threads; ++t) {
            ASSERT_TRUE(met[t]) << "round " << round << ": the threads never all set their slots";
            EXPECT_TRUE(fresh[t]) << "round " << round << ", thread " << t
                                  << " did not start with null slots";
            EXPECT_TRUE(kept[t]) << "round " << round << ", thread " << t
                                 << " lost its values to another thread";
        }
    }
    EXPECT_TRUE(all_tagged(0)) << "the main thread's values changed while the others ran";
}

} // namespace

TEST(ThreadSlots, EachThreadSeesOnlyItsOwnValues) {
    EXPECT_TRUE(all_null()) << "the main thread starts null too";
    set_all(7);
    bool other_fresh = false, other_kept = false;
    std::thread([&] {
        other_fresh = all_null();
        set_all(8);
        other_kept = all_tagged(8);
    }).join();
    EXPECT_TRUE(other_fresh) << "a new thread saw values another thread set";
    EXPECT_TRUE(other_kept);
    EXPECT_TRUE(all_tagged(7)) << "another thread's writes reached this thread's slots";
    set_thread_slot(ThreadSlot::guest_context, nullptr);
    EXPECT_EQ(thread_slot(ThreadSlot::guest_context), nullptr);
    EXPECT_EQ(thread_slot(ThreadSlot::kthread), tag(7, static_cast<uint32_t>(ThreadSlot::kthread)))
        << "clearing one slot left the others";
}

TEST(ThreadSlots, ValuesSurviveManyThreads) {
    EXPECT_EQ(thread_slots_on_fallback(), 0u) << "a fresh process has TLS indices below 64";
    check_rounds(4, 48);
}

TEST(ThreadSlots, SlotsPastTheDirectArrayStillWorkPerThread) {
    if (!occupy_direct_thread_slot_indices()) GTEST_SKIP() << "no direct TLS array on this system";
    EXPECT_EQ(thread_slots_on_fallback(), kThreadSlotCount);
    check_rounds(2, 16);
}
