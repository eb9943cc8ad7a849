/*
 * Keeps the latest dispatch records for a diagnostic report that the first push registers. The
 * writer marks a slot busy, fills it and then raises the shared count; a reader works from that
 * count and checks each slot before and after copying it. There must be one writer only, as the
 * count is read and stored in separate steps.
 */
#include "gfx/nvn/passes/dispatch_ring.h"

#include "diag/watchdog.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <emmintrin.h>
#include <mutex>
#include <string>

namespace zelk::nvn {
namespace {

struct Slot {
    // Non-zero while the slot is being written.
    std::atomic<uint8_t> busy{0};
    // The record's number plus one, so 0 means never written.
    std::atomic<uint64_t> sequence{0};
    uint8_t bytes[kDispatchRecordBytes - 8] = {};
};
struct Ring {
    Slot slots[kDispatchRingSlots];
    std::atomic<uint64_t> count{0};
};
// Allocated and never deleted, so a report made during process exit still finds it.
Ring& ring() {
    static Ring* r = new Ring;
    return *r;
}

std::string ring_report() {
    const std::vector<RingRecord> records = read_dispatch_ring();
    char head[160];
    std::snprintf(head, sizeof head,
                  "recent dispatches (last %llu of %llu, oldest first; [diag] dispatch_ring):\n",
                  (unsigned long long)records.size(), (unsigned long long)dispatch_records_pushed());
    std::string out = head;
    for (const RingRecord& r : records) {
        // The stored bytes begin at byte 8 of the pushed record, so this is the record's second
        // 8-byte word.
        uint64_t serial;
        std::memcpy(&serial, r.bytes, 8);
        char line[96];
        std::snprintf(line, sizeof line, "  #%llu serial %llu\n", (unsigned long long)r.number,
                      (unsigned long long)serial);
        out += line;
    }
    return out;
}

} // namespace

void push_dispatch_record(const uint8_t record[kDispatchRecordBytes]) {
    static std::once_flag once;
    std::call_once(once, [] { add_stats_reporter(ring_report); });
    Ring& r = ring();
    const uint64_t n = r.count.load(std::memory_order_relaxed);
    Slot& s = r.slots[n % kDispatchRingSlots];
    uint8_t expected = 0;
    while (!s.busy.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        // A failed exchange overwrote `expected` with the current value.
        expected = 0;
        _mm_pause();
    }
    s.sequence.store(n + 1, std::memory_order_relaxed);
    std::memcpy(s.bytes, record + 8, sizeof s.bytes);
    s.busy.store(0, std::memory_order_release);
    // Published last, so a reader that sees the new count can find the finished slot.
    r.count.store(n + 1, std::memory_order_release);
}

uint64_t dispatch_records_pushed() {
    return ring().count.load(std::memory_order_acquire);
}

std::vector<RingRecord> read_dispatch_ring() {
    Ring& r = ring();
    const uint64_t n = r.count.load(std::memory_order_acquire);
    // With 70 records pushed, reading starts at 6 and covers 6 to 69.
    const uint64_t first = n > kDispatchRingSlots ? n - kDispatchRingSlots : 0;
    std::vector<RingRecord> out;
    for (uint64_t k = first; k < n; ++k) {
        Slot& s = r.slots[k % kDispatchRingSlots];
        // Record k shares its slot with k + 64, so a sequence other than k + 1 means it was
        // overwritten. Skipped records make the result shorter than the range.
        if (s.busy.load(std::memory_order_acquire) || s.sequence.load(std::memory_order_acquire) != k + 1)
            continue;
        RingRecord rec;
        rec.number = k;
        std::memcpy(rec.bytes, s.bytes, sizeof rec.bytes);
        // A writer that started meanwhile makes the copy suspect.
        if (s.busy.load(std::memory_order_acquire) || s.sequence.load(std::memory_order_acquire) != k + 1)
            continue;
        out.push_back(rec);
    }
    return out;
}

} // namespace zelk::nvn
