#pragma once
// What the pool and buffer entry points tell the sides that are not built yet: CPU writes for
// the textures over a range, CPU reads that need compute output fetched back first, an early
// pool import, a remapped virtual range and the GPU side of a pool going away. Each does
// nothing until its side exists; cpu_wrote is the textures' own (gfx/nvn/textures).
#include <cstdint>

namespace zelk::nvn {

class MemoryPool;

void cpu_wrote(uint64_t host_address, uint64_t length);
void out_fetch_range(uint64_t host_address, uint64_t length); // pools/compute_out.cpp
void queue_pool_import(MemoryPool* pool);
void virtual_range_changed(MemoryPool* pool, uint64_t virtual_offset, uint64_t size);
void destroy_pool_gpu(MemoryPool* pool);

} // namespace zelk::nvn
