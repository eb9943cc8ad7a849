// Timed waits of a deterministic run: the virtual clock moves only when read, slept on or
// stepped, so a wait made while every guest thread waits ends only because the clock moves to
// the earliest deadline. Its own process: no guest thread of another test may stay live.
#include "kernel_support.h"

#include "core/run_mode.h"
#include "kernel/kthread.h"
#include "kernel/main_thread.h"
#include "kernel/process_svc.h"

#include <gtest/gtest.h>

using namespace zelk::kernel;
using ktest::Svc;

namespace {

constexpr uint64_t kClockStart = 1920000000; // 100 s at 19.2 MHz: whole seconds, exact in ns
uint64_t g_slots = 0;                        // [0] the worker's handle array, [1] its result

uint64_t* slots() {
    return reinterpret_cast<uint64_t*>(g_slots);
}

void worker_waits_without_limit(GuestContext* ctx) {
    slots()[1] = ktest::svc(ctx, 0x18, {0, g_slots, 1, ~0ull});
}

uint32_t wait_on(uint32_t handle, int64_t timeout) {
    uint64_t array = ktest::guest_alloc(0x1000);
    std::memcpy(reinterpret_cast<void*>(array), &handle, 4);
    Svc s;
    return s(0x18, {0, array, 1, static_cast<uint64_t>(timeout)});
}

} // namespace

TEST(DeterministicWaits, EveryGuestThreadWaitingMovesTheClockToTheEarliestDeadline) {
    ktest::LogCapture log;
    zelk::set_deterministic_run(true);
    std::atomic<uint64_t>& clock = guest_virtual_clock();
    clock.store(kClockStart);
    ASSERT_NE(become_main_thread(0x40000, "main"), 0u);
    Svc s;
    ASSERT_EQ(s(0x45, {}), 0u);
    const uint32_t never = static_cast<uint32_t>(s.x(2)); // nothing signals it
    g_slots = ktest::guest_alloc(0x1000);

    // The guest's counter register reads the same clock, a tick a read.
    EXPECT_EQ(guest_mrs(&s.ctx, VELORECOMP_SYSREG_CNTPCT_EL0), kClockStart + 1);
    clock.store(kClockStart);

    // The main thread alone, before any frame step: the wait's deadline is the read that starts
    // it plus 5 ms of ticks (96,000 at 19.2 MHz), and that is where the clock stands after it.
    EXPECT_EQ(wait_on(never, 5000000), 0xEA01u);
    EXPECT_EQ(clock.load(), kClockStart + 1 + 96000);

    // A second guest thread that waits without limit holds the clock back only until it blocks.
    ASSERT_EQ(s(0x45, {}), 0u);
    const uint32_t go_write = static_cast<uint32_t>(s.x(1));
    slots()[0] = s.x(2);
    slots()[1] = 0xFFFF;
    ASSERT_EQ(s(0x08, {0, ktest::lift(worker_waits_without_limit), 0, 0, 44, static_cast<uint64_t>(-2)}), 0u);
    const uint32_t worker = static_cast<uint32_t>(s.x(1));
    ASSERT_EQ(s(0x09, {worker}), 0u);
    const uint64_t before = clock.load();
    EXPECT_EQ(wait_on(never, 20000000), 0xEA01u);
    EXPECT_EQ(clock.load(), before + 1 + 384000);
    EXPECT_EQ(slots()[1], 0xFFFFu) << "the worker's wait without limit goes on";
    EXPECT_EQ(s(0x11, {go_write}), 0u);
    EXPECT_EQ(wait_on(worker, -1), 0u);
    EXPECT_EQ(slots()[1], 0u);

    const std::string text = log.text();
    EXPECT_NE(text.find("deterministic run: every guest thread waits; the virtual clock moves from " +
                        std::to_string(kClockStart + 1) + " to " + std::to_string(kClockStart + 96001) +
                        " ticks, the earliest deadline"),
              std::string::npos)
        << text;
    detach_main_thread();
    zelk::set_deterministic_run(false);
}
