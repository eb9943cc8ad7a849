// The AVX2 build of the GOB copies: whole GOBs in 32-byte pieces. Only called once the
// processor is known to have AVX2.
#include "gfx/nvn/textures/gob_copy.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define GOB_COPY_WIDE
namespace zelk::nvn::gob_avx2 {
namespace {
#include "gfx/nvn/textures/gob_copy.inc"
} // namespace

void copy_level(const TextureLayout& layout, const LevelLayout& level, uint8_t* bl, uint8_t* linear,
                bool to_linear, bool stream) {
    gob_avx2::copy_level_here(layout, level, bl, linear, to_linear, stream);
}
} // namespace zelk::nvn::gob_avx2
#undef GOB_COPY_WIDE
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
