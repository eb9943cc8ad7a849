#include "services/time/steady_clock_context.h"

#include "core/metrics.h"

#include <atomic>
#include <chrono>
#include <cstring>

namespace zelk::services {

namespace {

void write_context(uint8_t* memory, uint32_t counter_at, uint32_t slots_at, int64_t offset, int64_t time_point) {
    auto* counter = reinterpret_cast<std::atomic<uint32_t>*>(memory + counter_at);
    uint32_t current = counter->load(std::memory_order_relaxed);
    uint8_t* slot = memory + slots_at + ((current & 1) == 0 ? 32 : 0);
    std::memcpy(slot, &offset, 8);
    std::memcpy(slot + 8, &time_point, 8);
    std::memcpy(slot + 16, kSteadyClockSourceId, 16);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    counter->store(current + 1, std::memory_order_release);
}

} // namespace

void update_steady_clock_context(SteadyClockState& state, uint8_t* shared_memory, int64_t posix_ns,
                                 int64_t steady_ns) {
    const int64_t difference = posix_ns - steady_ns;
    const int64_t time_point = steady_ns / 1'000'000'000;
    state.posix_minus_steady_ns = difference;
    write_context(shared_memory, kLocalContextCounter, kLocalContextSlots,
                  difference / 1'000'000'000 + state.local_offset, time_point);
    write_context(shared_memory, kNetworkContextCounter, kNetworkContextSlots,
                  difference / 1'000'000'000 + state.network_offset, time_point);
}

void update_steady_clock_context(SteadyClockState& state, uint8_t* shared_memory) {
    auto posix = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    update_steady_clock_context(state, shared_memory, static_cast<int64_t>(posix), static_cast<int64_t>(now_ns()));
}

} // namespace zelk::services
