#pragma once
// The pool-mark harvest: pool shaders write 1 at the id of every texture they sample into
// their pool's mark buffer; every 30 presents the marks copied back at the last harvest stamp
// the last use of the textures they name, and the buffer is copied back and cleared again.
#include <cstdint>

#include "gfx/vk_memory.h"

namespace zelk::nvn::be {
class TexturePool;
struct Frame;

// The pool's mark buffer (one u32 per entry, at most 65536), made and bound by whoever binds the
// pool set; the harvest keeps its own read-back copy until the pool is forgotten.
void register_pool_marks(TexturePool* pool, const gfx::Buffer& marks, uint32_t entries);
void forget_pool_marks(TexturePool* pool);
void harvest_pool_marks(Frame& frame);

} // namespace zelk::nvn::be
