// The AVX2 build of our BC7 encoder core: the same source with the compiler free to use AVX2
// and FMA. Only called once the processor is known to have them.
#include "gfx/nvn/textures/bc7_block.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
namespace zelk::nvn::bc7::avx2 {
#include "gfx/nvn/textures/bc7_encoder_core.inc"
} // namespace zelk::nvn::bc7::avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
