// No pool copies of compute output or virtual-range plans exist yet: nothing to tell them. The
// pool import takes the early imports and the GPU side's end.
#include "gfx/nvn/pool_notices.h"

#include "gfx/pool_import.h"

namespace zelk::nvn::be {

void out_fetch_range(uint64_t, uint64_t) {}
void queue_pool_import(MemoryPool* pool) { gfx::queue_pool_import(pool); }
void virtual_range_changed(MemoryPool*, uint64_t, uint64_t) {}
void destroy_pool_gpu(MemoryPool* pool) { gfx::destroy_pool_gpu(pool); }

} // namespace zelk::nvn::be
