#pragma once
// The system-clock contexts of the time shared memory: a local and a network context, each a
// pair of 32-byte slots behind a u32 counter that the guest reads without locks.
#include <cstdint>

namespace zelk::services {

// The part of the time family's state these contexts use.
struct SteadyClockState {
    int64_t local_offset = 0;          // seconds added to the local clock
    int64_t network_offset = 0;        // seconds added to the network clock
    int64_t posix_minus_steady_ns = 0; // kept by the last update
};

// Byte offsets in the time shared memory.
inline constexpr uint32_t kLocalContextCounter = 56, kLocalContextSlots = 64;
inline constexpr uint32_t kNetworkContextCounter = 128, kNetworkContextSlots = 136;
inline constexpr char kSteadyClockSourceId[17] = "zelk-steady-clk1";

// Writes the slot the counter does not select (even: the second, odd: the first), then a full
// barrier, then increments the counter. Called under the time family's lock.
void update_steady_clock_context(SteadyClockState& state, uint8_t* shared_memory, int64_t posix_ns,
                                 int64_t steady_ns);
// The same with the host's POSIX time and the runtime's steady clock.
void update_steady_clock_context(SteadyClockState& state, uint8_t* shared_memory);

// One slot of a context as the guest reads it.
struct ClockContext {
    int64_t offset = 0;
    int64_t time_point = 0;
    uint8_t source_id[16] = {};
};
// Reads the slot the counter selects (odd: the second, even: the first) and retries until the
// counter is the same before and after, so a slot that a writer changed meanwhile is never
// returned. Slot words are accessed atomically; the memory must be 8-byte aligned.
ClockContext read_clock_context(const uint8_t* shared_memory, uint32_t counter_at, uint32_t slots_at);

} // namespace zelk::services
