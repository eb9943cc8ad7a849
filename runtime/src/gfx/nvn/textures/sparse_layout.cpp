/*
 * Does the arithmetic between guest block-linear storage and Vulkan sparse blocks, without
 * touching the GPU or any shared state. level_by_guest_tile decides whether a level can be handled
 * in 64 KiB steps, and sparse_tile_rect is meaningful for levels that pass it. sparse_block_extent
 * works apart from them, from a format row alone.
 */
#include "gfx/nvn/textures/sparse_layout.h"

#include "gfx/nvn/textures/texture_formats.h"

#include <algorithm>

namespace zelk::nvn {
namespace {

constexpr uint64_t kTile = 65536, kGob = 512;

struct Shape {
    uint32_t bytes, w2, h2, w3, h3, d3;
};
// The Vulkan standard sparse image block shapes for one sample.
constexpr Shape kShapes[] = {
    {1, 256, 256, 64, 32, 32}, {2, 256, 128, 32, 32, 32}, {4, 128, 128, 32, 32, 16},
    {8, 128, 64, 32, 16, 16},  {16, 64, 64, 16, 16, 16},
};

} // namespace

bool level_by_guest_tile(const SparseGuestLayout& g, uint32_t level) {
    if (level >= g.levels.size() || level >= g.tail_first_level) return false;
    const SparseGuestLayout::Level& l = g.levels[level];
    const uint64_t row_bytes = uint64_t(l.width_blocks) * g.bytes_per_block;
    const uint64_t gob_block = uint64_t(l.gob_height) * kGob;
    // A tile must hold whole GOB blocks and a row of the level whole tiles. With gob_height 16 a
    // GOB block is 8192 bytes, so 8 fill a tile; a 4096-byte row is 64 GOBs wide, and 64 % 8 is 0.
    if (row_bytes % 64 || !gob_block || kTile % gob_block || l.gob_depth != 1) return false;
    if ((row_bytes / 64) % (kTile / gob_block)) return false;
    if (l.height_blocks % (l.gob_height * 8)) return false;
    return l.offset % kTile == 0 && l.size % kTile == 0 && g.layer_stride % kTile == 0;
}

bool sparse_tile_rect(const SparseGuestLayout& g, uint32_t level, uint64_t tile_offset, uint32_t lw,
                      uint32_t lh, SparseRect& out) {
    if (level >= g.levels.size() || !g.bytes_per_block) return false;
    const SparseGuestLayout::Level& l = g.levels[level];
    const uint64_t G = l.gob_height, c = g.bytes_per_block, bw = g.block_width, bh = g.block_height;
    const uint64_t o = uint64_t(l.width_blocks) * c / 64;
    if (!G || !o) return false;
    // m numbers the GOB blocks, o of them per row. With gob_height 16, 4-byte texels and 1024 per
    // row, offset 65536 gives m = 8, o = 64, x0 = 128, y0 = 0 and a 128x128 rectangle before
    // clipping.
    const uint64_t m = tile_offset / (G * kGob);
    const uint64_t x0 = bw * ((m % o) * 64 / c), y0 = (m / o) * G * bh * 8;
    if (x0 >= lw || y0 >= lh) return false;
    out.x = uint32_t(x0);
    out.y = uint32_t(y0);
    out.width = uint32_t(std::min<uint64_t>(lw - x0, bw * (kTile / (G * kGob)) * 64 / c));
    out.height = uint32_t(std::min<uint64_t>(lh - y0, G * bh * 8));
    return true;
}

bool sparse_block_extent(uint32_t target, const NvnFormatInfo* row, uint32_t* width, uint32_t* height,
                         uint32_t* depth) {
    if (!row || row->aspect != kAspectColour || target == 5 || target == 6 || target == 10) return false;
    for (const Shape& s : kShapes) {
        if (s.bytes != row->bytes_per_block) continue;
        // The table counts format blocks: a 2D format with 16-byte 4x4 blocks takes 64x64 of them,
        // 256x256 texels.
        const bool three_d = target == 2;
        *width = (three_d ? s.w3 : s.w2) * row->block_width;
        *height = (three_d ? s.h3 : s.h2) * row->block_height;
        *depth = three_d ? s.d3 : 1;
        return true;
    }
    return false;
}

} // namespace zelk::nvn
