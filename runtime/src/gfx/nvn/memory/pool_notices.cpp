// A changed virtual range marks the textures placed in it dirty. The pool import takes the early
// imports and the GPU side's end (after the held compute output of the pool is let go); CPU
// reads go to the held-output fetch.
#include "gfx/nvn/memory/pool_notices.h"

#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/compute_out.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/textures/sparse_upload.h"

namespace zelk::nvn {

void queue_pool_import(MemoryPool* pool) {
    gfx::queue_pool_import(pool);
}
void virtual_range_changed(MemoryPool* pool, uint64_t offset, uint64_t size) {
    mark_virtual_map_written(pool, offset, size);
}
void destroy_pool_gpu(MemoryPool* pool) {
    if (pool && pool->gpu) release_pool_compute_out(pool->gpu, pool->gpu_address, pool->size);
    gfx::destroy_pool_gpu(pool);
}

} // namespace zelk::nvn
