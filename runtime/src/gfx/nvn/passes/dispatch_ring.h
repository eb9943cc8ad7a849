#pragma once
// The last 64 dispatch records in a lock-free ring: one writer (the replay) pushes, any thread
// reads; a reader skips a slot that is being written or was overwritten while it copied.
#include <cstdint>
#include <vector>

namespace zelk::nvn {

inline constexpr uint32_t kDispatchRecordBytes = 80;
inline constexpr uint32_t kDispatchRingSlots = 64;

void push_dispatch_record(const uint8_t record[kDispatchRecordBytes]);
uint64_t dispatch_records_pushed();

struct RingRecord {
    uint64_t number = 0; // the record's number (0 for the first pushed)
    uint8_t bytes[kDispatchRecordBytes - 8] = {};
};
// The records the ring holds, oldest first.
std::vector<RingRecord> read_dispatch_ring();

} // namespace zelk::nvn
