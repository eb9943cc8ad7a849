#pragma once
// Slices of the submission's upload buffer (8 MiB, bump cursor reset at each submission start)
// for bytes the recorded commands read: misaligned uniform buffers, push-constant uploads,
// unaligned fills and updates.
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/textures/staging.h"

namespace zelk::nvn {

// A slice of `bytes` aligned to `align` (a power of two; 0 means 16). Past the upload buffer's
// end the staging ring (or a dedicated buffer) serves it, unaligned by this function; an empty
// slice when nothing can.
StagingSlice alloc_staging_slice(Frame& frame, uint64_t bytes, uint64_t align);

} // namespace zelk::nvn
