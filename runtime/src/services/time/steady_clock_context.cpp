/*
 * Publishes the local and network clock contexts into shared memory and reads them back without a
 * lock. An update turns the host and steady times into an offset and a time point, and
 * write_context stores these in the slot that readers are not directed to before the counter moves
 * them over. read_clock_context follows the same counter and repeats its read if the counter
 * moved.
 */
#include "services/time/steady_clock_context.h"

#include "core/metrics.h"

#include <atomic>
#include <chrono>
#include <cstring>

namespace zelk::services {

namespace {

// The slots are read by other threads while they are written; word-sized atomic accesses keep
// that well defined, and the counter check below tells a reader when to try again.
std::atomic_ref<uint64_t> word(uint8_t* memory, uint32_t at) {
    // The address must be 8-byte aligned: the slot offsets are multiples of 8, so this rests on
    // the alignment of the memory's base.
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(memory + at));
}

// Half 0 or 1 of the 16-byte source id, as a word that can be stored atomically. The terminating
// zero of the string is not part of the id.
uint64_t source_word(int i) {
    uint64_t w;
    std::memcpy(&w, kSteadyClockSourceId + 8 * i, 8);
    return w;
}

void write_context(uint8_t* memory, uint32_t counter_at, uint32_t slots_at, int64_t offset,
                   int64_t time_point) {
    std::atomic_ref<uint32_t> counter(*reinterpret_cast<uint32_t*>(memory + counter_at));
    // Relaxed is enough because the writers run under the time family's lock, so no other thread
    // changes the counter in between.
    const uint32_t current = counter.load(std::memory_order_relaxed);
    // With the counter at 4, readers use the first slot, so the second is written; the counter
    // then becomes 5 and sends readers to the second.
    const uint32_t slot = slots_at + ((current & 1) == 0 ? 32 : 0);
    // Release stores: a reader that sees any new word also sees the counter increment that
    // came before it, so it notices the change and reads again.
    word(memory, slot).store(uint64_t(offset), std::memory_order_release);
    word(memory, slot + 8).store(uint64_t(time_point), std::memory_order_release);
    word(memory, slot + 16).store(source_word(0), std::memory_order_release);
    word(memory, slot + 24).store(source_word(1), std::memory_order_release);
    // Must come last: it is what directs readers to the slot that has just been filled.
    counter.store(current + 1, std::memory_order_seq_cst);
}

} // namespace

void update_steady_clock_context(SteadyClockState& state, uint8_t* shared_memory, int64_t posix_ns,
                                 int64_t steady_ns) {
    // A reader gets the clock's time by adding offset and time point. With POSIX time 1000 s,
    // steady time 40 s and a local offset of 5 s, the context holds 965 and 40, which add up to
    // 1005.
    const int64_t difference = posix_ns - steady_ns;
    const int64_t time_point = steady_ns / 1'000'000'000;
    state.posix_minus_steady_ns = difference;
    write_context(shared_memory, kLocalContextCounter, kLocalContextSlots,
                  difference / 1'000'000'000 + state.local_offset, time_point);
    // Each context has its own counter, so a reader may briefly see the new local context beside
    // the old network one.
    write_context(shared_memory, kNetworkContextCounter, kNetworkContextSlots,
                  difference / 1'000'000'000 + state.network_offset, time_point);
}

void update_steady_clock_context(SteadyClockState& state, uint8_t* shared_memory) {
    auto posix = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    update_steady_clock_context(state, shared_memory, static_cast<int64_t>(posix),
                                static_cast<int64_t>(now_ns()));
}

ClockContext read_clock_context(const uint8_t* shared_memory, uint32_t counter_at, uint32_t slots_at) {
    // The cast only satisfies atomic_ref, which is used on a mutable object here; this function
    // does nothing but load.
    auto* memory = const_cast<uint8_t*>(shared_memory);
    std::atomic_ref<uint32_t> counter(*reinterpret_cast<uint32_t*>(memory + counter_at));
    for (;;) {
        const uint32_t before = counter.load(std::memory_order_acquire);
        const uint32_t slot = slots_at + ((before & 1) != 0 ? 32 : 0);
        ClockContext out;
        out.offset = int64_t(word(memory, slot).load(std::memory_order_acquire));
        out.time_point = int64_t(word(memory, slot + 8).load(std::memory_order_acquire));
        const uint64_t id[2] = {word(memory, slot + 16).load(std::memory_order_acquire),
                                word(memory, slot + 24).load(std::memory_order_acquire)};
        std::memcpy(out.source_id, id, 16);
        if (counter.load(std::memory_order_relaxed) == before) return out;
    }
}

} // namespace zelk::services
