#pragma once
// The entry points of the memory pool and buffer families: pools enter the pool registry and are
// imported for the GPU, flushes and invalidates reach the write watch and the held compute output.
#include <cstdint>

namespace zelk::nvn {

// [host + offset, + min(size, limit - offset)) for a flush or invalidate, or length 0 without
// host memory, for size 0, a negative offset or an offset at or past the limit.
struct HostRange {
    uint64_t address = 0;
    uint64_t length = 0;
};
HostRange mapped_range(uint64_t host, uint64_t limit, uint64_t offset, uint64_t size);

// The registration batch of the pool and buffer families.
void register_pool_procs();

} // namespace zelk::nvn
