// A changed virtual range marks the textures placed in it dirty. The pool import takes the GPU
// side's end (after the held compute output of the pool is let go), and the early imports
// itself (pool_import_worker.cpp); CPU reads go to the held-output fetch.
#include "gfx/nvn/memory/pool_notices.h"

#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/compute_out.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/textures/sparse_upload.h"

namespace zelk::nvn {

void virtual_range_changed(MemoryPool* pool, uint64_t offset, uint64_t size) {
    mark_virtual_map_written(pool, offset, size);
}
void destroy_pool_gpu(MemoryPool* pool) {
    if (pool && pool->gpu) release_pool_compute_out(pool->gpu, pool->gpu_address, pool->size);
    drop_pool_plans(pool);
}

} // namespace zelk::nvn
