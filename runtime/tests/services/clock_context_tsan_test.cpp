// The clock contexts of the time shared memory under ThreadSanitizer: a writer updating both
// contexts while readers spin on them. A reader must never see a slot that mixes two writes.
#include "services/time/steady_clock_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace zelk {
uint64_t now_ns() {
    return 0;
} // the writer's other overload; not used here
} // namespace zelk

using namespace zelk::services;

TEST(ClockContextProtocol, SpinningReadersNeverSeeATornSlot) {
    alignas(4096) static uint8_t memory[4096];
    std::memset(memory, 0, sizeof memory);
    SteadyClockState state;
    state.network_offset = 1000;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::atomic<bool> torn{false};

    // Write k: POSIX k seconds past a steady time of k seconds, so offset 0 and time point k
    // (network: offset 1000): a torn slot pairs the words of two writes.
    auto check = [&](uint32_t counter, uint32_t slots, int64_t offset) {
        int64_t last = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            ClockContext c = read_clock_context(memory, counter, slots);
            if (c.time_point == 0) continue; // before the first write
            const int64_t k = c.time_point;
            if (c.offset != k + offset || std::memcmp(c.source_id, kSteadyClockSourceId, 16) != 0 || k < last)
                torn = true;
            last = k;
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> readers;
    readers.emplace_back(check, kLocalContextCounter, kLocalContextSlots, 0);
    readers.emplace_back(check, kNetworkContextCounter, kNetworkContextSlots, 1000);
    for (int64_t k = 1; k <= 20000; ++k)
        update_steady_clock_context(state, memory, 2 * k * 1'000'000'000, k * 1'000'000'000);
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_FALSE(torn.load());
    EXPECT_GT(reads.load(), 0u);

    uint32_t counter;
    std::memcpy(&counter, memory + kLocalContextCounter, 4);
    EXPECT_EQ(counter, 20000u);
    ClockContext last = read_clock_context(memory, kLocalContextCounter, kLocalContextSlots);
    EXPECT_EQ(last.time_point, 20000);
    EXPECT_EQ(last.offset, 20000);
}

TEST(ClockContextProtocol, CounterSelectsTheSlot) {
    alignas(8) static uint8_t memory[4096];
    std::memset(memory, 0, sizeof memory);
    const uint32_t four = 4;
    std::memcpy(memory + kLocalContextCounter, &four, 4);
    SteadyClockState state;
    state.local_offset = 7;
    update_steady_clock_context(state, memory, 50'000'000'000, 20'000'000'000);
    uint32_t counter;
    std::memcpy(&counter, memory + kLocalContextCounter, 4);
    EXPECT_EQ(counter, 5u);
    int64_t offset, point;
    std::memcpy(&offset, memory + 96, 8);
    std::memcpy(&point, memory + 104, 8);
    EXPECT_EQ(offset, 37);
    EXPECT_EQ(point, 20);
    EXPECT_EQ(std::memcmp(memory + 112, "zelk-steady-clk1", 16), 0);
    EXPECT_EQ(state.posix_minus_steady_ns, 30'000'000'000);
    EXPECT_EQ(read_clock_context(memory, kLocalContextCounter, kLocalContextSlots).offset, 37);
}
