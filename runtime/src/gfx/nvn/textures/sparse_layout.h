#pragma once
// The pure half of sparse-residency textures: a texture's block-linear guest layout as the
// sparse image keeps it, whether a level follows the guest's 64 KiB tiles (each tile then
// holds a whole rectangle of the level), the rectangle of one tile, and the standard sparse
// block shape of a format.
#include <cstdint>
#include <vector>

namespace zelk::nvn {

struct NvnFormatInfo;

struct SparseGuestLayout {
    uint32_t bytes_per_block = 4, block_width = 1, block_height = 1;
    uint64_t layer_stride = 0, storage_size = 0;
    struct Level {
        uint32_t width_blocks = 0, height_blocks = 0; // in format blocks
        uint32_t gob_height = 1, gob_depth = 1;       // block height and depth in GOBs (64 bytes x 8 rows)
        uint64_t offset = 0, size = 0;                // bytes, inside a layer
    };
    std::vector<Level> levels;
    uint32_t tail_first_level = 0; // the first level of the mip tail (at most the level count)
};

bool level_by_guest_tile(const SparseGuestLayout& layout, uint32_t level);

struct SparseRect {
    uint32_t x = 0, y = 0, width = 0, height = 0;
};
// The texel rectangle of the 64 KiB tile at `tile_offset` inside a guest-tiled level whose image
// size is level_width x level_height texels; false when it lies outside the level.
bool sparse_tile_rect(const SparseGuestLayout& layout, uint32_t level, uint64_t tile_offset,
                      uint32_t level_width, uint32_t level_height, SparseRect& out);

// The standard sparse block shape in texels for an NVN texture target and format row; false for
// no row, depth/stencil rows, multisample targets (5, 6), buffer textures (10) and block sizes
// other than 1, 2, 4, 8 or 16 bytes. Target 2 (3D) takes the 3D shapes.
bool sparse_block_extent(uint32_t target, const NvnFormatInfo* row, uint32_t* width, uint32_t* height,
                         uint32_t* depth);

} // namespace zelk::nvn
