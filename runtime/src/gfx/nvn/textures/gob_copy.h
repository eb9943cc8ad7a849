#pragma once
// The CPU copies between a level's block-linear GOBs and its linear rows (untile and region
// writes), in a build for every x86-64 processor and one for AVX2, with plain stores or stores
// that go around the caches. untile_block_linear and untile_region (texture_layout.h) choose.
#include "gfx/nvn/textures/texture_layout.h"

#include <cstdint>

namespace zelk::nvn {

struct GobCopyPath {
    bool avx2 = false;     // 32-byte copies of whole GOBs (only where the processor has AVX2)
    bool streamed = false; // stores around the caches (the destination 16-byte aligned)
};

// Levels above this many bytes are streamed: a quarter of the last-level cache (4 MiB when the
// system does not say). Below it the source the game just wrote and the copy both stay in the
// cache, and plain stores measured faster than streamed ones (about 2x at 4 MiB); above it the
// streamed copy measured ahead of memcpy of the same bytes, which reads every line it writes.
uint64_t gob_stream_threshold();
bool gob_copy_avx2_available();
// The path for a level copied into `to` (the linear rows when to_linear, else the storage).
GobCopyPath gob_copy_path(const LevelLayout& level, const uint8_t* to, bool to_linear);

// A streamed path into a destination that is not 16-byte aligned takes plain stores.
void gob_copy_level(const TextureLayout& layout, const LevelLayout& level, uint8_t* block_linear,
                    uint8_t* linear, bool to_linear, GobCopyPath path);

// The AVX2 build's entry (gob_copy_avx2.cpp); gob_copy_level calls it.
namespace gob_avx2 {
void copy_level(const TextureLayout& layout, const LevelLayout& level, uint8_t* bl, uint8_t* linear,
                bool to_linear, bool stream);
}

} // namespace zelk::nvn
