#pragma once
// Texture binds recorded after a SetTexturePool offer their textures to background
// preparation, so it can start before the replay needs them. A per-thread filter of 256 slots
// keeps a handle bound again and again from being offered each time.
#include <cstdint>

namespace zelk::nvn {

class Obj;

// Called under the command buffer's lock with its texture pool.
void prefetch_bound_textures(const Obj& texture_pool, uint32_t n, const uint64_t* handles);
// The filter alone (tests): true when the key passes (and is now held).
bool prefetch_filter_passes(uint64_t pool_address, uint64_t handle);
void reset_prefetch_filter();
uint64_t textures_offered();

} // namespace zelk::nvn
