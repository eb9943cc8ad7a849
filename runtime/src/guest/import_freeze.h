#pragma once
// The import freeze: while the graphics side imports a range of the guest heap through a
// private view, the guest's own pages of that range are read-only, so neither the guest nor
// the runtime changes bytes the driver is taking. A freeze holds one of the 16 freeze slots of
// host_writes; guest writes that fault on a frozen page wait in the write watch's handler
// until the thaw, host writes wait in begin_host_write.
#include <cstdint>
#include <utility>
#include <vector>

namespace zelk::mem {

struct FreezeRecord {
    int32_t slot = -1;                               // -1: nothing frozen
    std::vector<std::pair<uint64_t, uint64_t>> runs; // [begin, end) made read-only here
};

// Freezes [address, address + length) when it lies in the heap; waits for a free slot and for
// overlapping host writes to end. Pages that the write watch has armed stay its own.
void freeze_range(FreezeRecord& record, uint64_t address, uint64_t length);
// Makes the recorded runs read-write again, except pages the write watch armed meanwhile, and
// frees the slot. Safe on an empty record and twice.
void thaw_range(FreezeRecord& record);

} // namespace zelk::mem
