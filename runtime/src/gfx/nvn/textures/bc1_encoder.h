#pragma once
// Our BC1 encoder, written from the published BC1 format: levels 0 (fastest) to 18 (best),
// 3-colour blocks allowed, and the 3-colour mode's black entry usable for dark texels. A level
// only ever adds endpoint candidates to the one below, so the error never rises with the level.
#include <cstddef>
#include <cstdint>

namespace zelk::nvn {

inline constexpr int kBc1MaxLevel = 18;

// One block from 16 RGBA texels (row-major); alpha is ignored (the blocks are for opaque data).
void encode_bc1_block(const uint8_t rgba[64], int level, uint8_t out[8]);

// A whole image, blocks row-major (edges repeat the last column and row). threads: 1 is one,
// anything else up to min(hardware threads, 8), and at most one thread per 4096 blocks.
// False for empty input or an output shorter than ceil(w/4) x ceil(h/4) x 8.
bool encode_bc1_image(uint32_t width, uint32_t height, const uint8_t* rgba, int level, uint8_t* out,
                      size_t out_len, int threads);
// The thread count encode_bc1_image uses (hardware: the logical processors, 0 for unknown).
int bc1_image_threads(uint32_t width, uint32_t height, int threads, unsigned hardware);

// Our solid block: the colour's nearest 565 value as both endpoints.
void solid_bc1_block(const uint8_t rgba[4], uint8_t out[8]);

} // namespace zelk::nvn
