// The plain x86-64 build of our BC7 encoder core.
#include "gfx/nvn/textures/bc7_block.h"

namespace zelk::nvn::bc7::x86_64 {
#include "gfx/nvn/textures/bc7_encoder_core.inc"
} // namespace zelk::nvn::bc7::x86_64
