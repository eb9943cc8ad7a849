// No pool copies or pool imports exist yet: nothing to tell them.
#include "gfx/nvn/pool_notices.h"

namespace zelk::nvn::be {

void out_fetch_range(uint64_t, uint64_t) {}
void queue_pool_import(MemoryPool*) {}
void virtual_range_changed(MemoryPool*, uint64_t, uint64_t) {}
void destroy_pool_gpu(MemoryPool*) {}

} // namespace zelk::nvn::be
