// Sparse-residency textures' pure half: which levels follow the guest's 64 KiB tiles, the
// rectangle each tile holds, and the standard sparse block shapes of formats.
#include "gfx/nvn/textures/sparse_layout.h"
#include "gfx/nvn/textures/texture_formats.h"

#include <gtest/gtest.h>

using namespace zelk::nvn;

namespace {

// A 4096x4096 RGBA8 level in blocks 16 GOBs high (8 KiB), one layer of 64 MiB, no mip tail.
SparseGuestLayout big_level() {
    SparseGuestLayout g;
    g.bytes_per_block = 4;
    g.layer_stride = g.storage_size = 64ull << 20;
    g.levels.push_back({4096, 4096, 16, 1, 0, 64ull << 20});
    g.tail_first_level = 1;
    return g;
}

} // namespace

TEST(SparseLayout, LevelsByGuestTile) {
    struct Case {
        const char* what;
        void (*change)(SparseGuestLayout&);
        bool want;
    } cases[] = {
        {"the 4096x4096 level", [](SparseGuestLayout&) {}, true},
        {"at an offset off 64 KiB", [](SparseGuestLayout& g) { g.levels[0].offset = 0x1000; }, false},
        {"of a size off 64 KiB", [](SparseGuestLayout& g) { g.levels[0].size -= 0x1000; }, false},
        {"in layers 64 KiB apart plus a page", [](SparseGuestLayout& g) { g.layer_stride += 0x1000; }, false},
        {"two GOBs deep", [](SparseGuestLayout& g) { g.levels[0].gob_depth = 2; }, false},
        {"rows that are not whole GOBs", [](SparseGuestLayout& g) { g.levels[0].width_blocks = 1000; },
         false},
        {"a height off the block height", [](SparseGuestLayout& g) { g.levels[0].height_blocks = 4000; },
         false},
        {"blocks 32 GOBs high", [](SparseGuestLayout& g) { g.levels[0].gob_height = 32; }, true},
        {"blocks 3 GOBs high (no whole blocks in a tile)",
         [](SparseGuestLayout& g) { g.levels[0].gob_height = 3; }, false},
        {"a row of 16 GOBs where a tile spans 128",
         [](SparseGuestLayout& g) { g.levels[0].gob_height = 1, g.levels[0].width_blocks = 256; }, false},
        {"inside the mip tail", [](SparseGuestLayout& g) { g.tail_first_level = 0; }, false},
    };
    for (const Case& c : cases) {
        SparseGuestLayout g = big_level();
        c.change(g);
        EXPECT_EQ(level_by_guest_tile(g, 0), c.want) << c.what;
    }
    EXPECT_FALSE(level_by_guest_tile(big_level(), 1)) << "no such level";
}

TEST(SparseLayout, TileRectangles) {
    const SparseGuestLayout g = big_level(); // a tile: 8 blocks of 64 bytes x 128 rows, 128x128 texels
    struct Case {
        uint64_t tile;
        uint32_t lw, lh;
        bool ok;
        SparseRect want;
    } cases[] = {
        {0, 4096, 4096, true, {0, 0, 128, 128}},
        {1ull << 16, 4096, 4096, true, {128, 0, 128, 128}},
        {32ull << 16, 4096, 4096, true, {0, 128, 128, 128}}, // the second row of tiles
        {33ull << 16, 4096, 4096, true, {128, 128, 128, 128}},
        {1ull << 16, 200, 4096, true, {128, 0, 72, 128}}, // cut at the level's edge
        {2ull << 16, 200, 4096, false, {}},               // past it
    };
    for (const Case& c : cases) {
        SparseRect r;
        ASSERT_EQ(sparse_tile_rect(g, 0, c.tile, c.lw, c.lh, r), c.ok) << c.tile;
        if (!c.ok) continue;
        EXPECT_EQ(r.x, c.want.x) << c.tile;
        EXPECT_EQ(r.y, c.want.y) << c.tile;
        EXPECT_EQ(r.width, c.want.width) << c.tile;
        EXPECT_EQ(r.height, c.want.height) << c.tile;
    }
}

TEST(SparseLayout, BlockExtents) {
    struct Case {
        uint32_t target;
        int32_t format; // NVN format, 0 for no row
        bool ok;
        uint32_t w, h, d;
    } cases[] = {
        {1, 37, true, 128, 128, 1},                           // RGBA8
        {1, 77, true, 256, 256, 1},                           // BC7: 64x64 blocks of 4x4
        {1, 1, true, 256, 256, 1},                            // R8
        {1, 13, true, 256, 128, 1},                           // RG8
        {1, 41, true, 128, 64, 1},                            // RGBA16F
        {1, 46, true, 64, 64, 1},                             // RGBA32F
        {2, 1, true, 64, 32, 32},                             // R8, 3D
        {2, 46, true, 16, 16, 16},                            // RGBA32F, 3D
        {1, 25, false, 0, 0, 0},                              // RGB8: 3 bytes, no standard shape
        {1, 51, false, 0, 0, 0},                              // DEPTH24
        {5, 37, false, 0, 0, 0},                              // multisample
        {6, 37, false, 0, 0, 0},    {10, 37, false, 0, 0, 0}, // buffer texture
        {1, 0, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t w = 0, h = 0, d = 0;
        const NvnFormatInfo* row = c.format ? nvn_format_info(c.format) : nullptr;
        ASSERT_TRUE(row || !c.format) << c.format;
        ASSERT_EQ(sparse_block_extent(c.target, row, &w, &h, &d), c.ok) << c.target << " " << c.format;
        if (c.ok) {
            EXPECT_EQ(std::vector<uint32_t>({w, h, d}), std::vector<uint32_t>({c.w, c.h, c.d}))
                << c.target << " " << c.format;
        }
    }
}
