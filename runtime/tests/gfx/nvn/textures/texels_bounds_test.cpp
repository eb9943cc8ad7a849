// Texel copies against host storage with guard bytes around it (no guest memory, so this runs
// under AddressSanitizer): the region boundary table with values near INT32_MAX, and round trips
// on block-linear storage checked against the whole-texture untiler.
#include "gfx/nvn/textures/texels.h"
#include "gfx/nvn/textures/texture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

using namespace zelk::nvn;

namespace {

// Checks texel copies by comparing them with independent records of what memory should hold.
// HostTexture lays a texture over a heap buffer with a filled guard at each end, and the tests
// reach it through texel_access as they would a game's texture. The first test runs a table of
// regions over linear and block-linear storage and expects refused ones to change no byte. The
// second makes random writes to levels and layers, repeats them in a plain linear model and
// compares the model with the untiled storage after each round.
constexpr size_t kGuard = 4096;

// A texture object over heap storage with guard bytes before and after it, and its struct.
struct HostTexture {
    // Holds guard, storage, guard. The texture keeps a raw pointer into this vector, so it must
    // not be resized once the constructor is done.
    std::vector<uint8_t> bytes;
    NvnHandle handle{};
    Texture* texture = new Texture;
    TextureLayout layout;
    HostTexture(int32_t target, int32_t w, int32_t h, int32_t d, int32_t format, uint32_t flags,
                int32_t levels = 1) {
        TextureDesc& desc = texture->desc;
        desc.flags = flags;
        desc.target = target;
        desc.width = w;
        desc.height = h;
        desc.depth = d;
        desc.format = format;
        desc.levels = levels;
        layout = compute_texture_layout(desc);
        EXPECT_TRUE(layout.valid);
        // Guards are 0xEE and storage is zero, so a stray write shows in the guards unless it
        // happens to write 0xEE.
        bytes.assign(layout.storage_size + 2 * kGuard, 0xEE);
        std::memset(bytes.data() + kGuard, 0, layout.storage_size);
        texture->host_address = reinterpret_cast<uint64_t>(bytes.data() + kGuard);
        texture->storage_size = layout.storage_size;
        handle = {reinterpret_cast<uint64_t>(texture), kNvnTag, kTypeTexture};
    }
    ~HostTexture() { release_obj(texture); }
    // Texel calls take the address of the handle, not of the texture. The handle is a member, so
    // this object has to stay in place while the address is in use.
    uint64_t address() const { return reinterpret_cast<uint64_t>(&handle); }
    // Walks both guards at once from the outer ends inwards: i = 0 checks the first and last byte,
    // i = 4095 the two bytes that touch the storage.
    bool guards_intact() const {
        for (size_t i = 0; i < kGuard; ++i)
            if (bytes[i] != 0xEE || bytes[bytes.size() - 1 - i] != 0xEE) return false;
        return true;
    }
};

TEST(TexelBounds, RefusedRegionsTouchNothingAndEdgesAreExact) {
    struct Case {
        int32_t target, format; // 1 2D RGBA8 64x32, 2 3D RGBA8 16x16x8, 1 with 65 (4x4 blocks)
        CopyRegion r;
        bool accepted;
    };
    constexpr int32_t M = INT32_MAX;
    // The INT32_MAX rows catch sums made in 32 bits: x = M with width 2 would wrap to a negative
    // end and pass a test against 64. In the 4x4 block format the origin has to lie on a block, so
    // x = 2 and y = 6 are refused, while a 5x3 region at 4,4 is accepted and covers two blocks by
    // one.
    const Case cases[] = {
        {1, 37, {0, 0, 0, 64, 32, 1}, true}, {1, 37, {63, 31, 0, 1, 1, 1}, true},
        {1, 37, {5, 7, 5, 3, 2, 0}, true}, // z and depth are not looked at for 2D
        {1, 37, {0, 0, 0, 65, 1, 1}, false}, {1, 37, {64, 0, 0, 1, 1, 1}, false},
        {1, 37, {-1, 0, 0, 1, 1, 1}, false}, {1, 37, {0, 0, 0, 0, 1, 1}, false},
        {1, 37, {0, 0, 0, 1, -1, 1}, false}, {1, 37, {M, 0, 0, 2, 1, 1}, false},
        {1, 37, {2, 0, 0, M, 1, 1}, false},  {1, 37, {0, M, 0, 1, M, 1}, false},
        {1, 37, {M, M, 0, M, M, 1}, false},  {2, 37, {0, 0, 0, 16, 16, 8}, true},
        {2, 37, {0, 0, 7, 16, 16, 1}, true}, {2, 37, {0, 0, 7, 16, 16, 2}, false},
        {2, 37, {0, 0, M, 1, 1, 2}, false},  {2, 37, {0, 0, 1, 1, 1, M}, false},
        {2, 37, {0, 0, -1, 1, 1, 1}, false}, {2, 37, {0, 0, 0, 1, 1, 0}, false},
        {1, 65, {4, 4, 0, 5, 3, 1}, true}, // partial blocks count whole
        {1, 65, {2, 0, 0, 4, 4, 1}, false},  {1, 65, {0, 6, 0, 4, 4, 1}, false},
    };
    std::mt19937 rng(7);
    // Each region is tried on linear and on block-linear storage, since acceptance must not depend
    // on the tiling.
    for (const uint32_t flags : {uint32_t(kTexLinear), 0u}) {
        for (const Case& cs : cases) {
            SCOPED_TRACE(testing::Message()
                         << "flags " << flags << " target " << cs.target << " format " << cs.format
                         << " region " << cs.r.x << "," << cs.r.y << "," << cs.r.z << " " << cs.r.width << "x"
                         << cs.r.height << "x" << cs.r.depth);
            HostTexture t(cs.target, cs.target == 2 ? 16 : 64, cs.target == 2 ? 16 : 32,
                          cs.target == 2 ? 8 : 1, cs.format, flags);
            const TexelAccess a = texel_access(t.address(), 0);
            ASSERT_TRUE(a.ok);
            EXPECT_EQ(region_accepted(a, cs.r), cs.accepted);
            std::vector<uint8_t> data(1 << 18); // eight slices at a 32 KiB image stride
            // Setting the low bit keeps every source byte nonzero. Storage and the read-back
            // buffer start as zeros, so a texel that was skipped cannot compare equal by chance.
            for (uint8_t& b : data)
                b = uint8_t(rng() | 1);
            // A full copy, guards included, so a refused write can be shown to have changed
            // nothing.
            const std::vector<uint8_t> before = t.bytes;
            // Strides that would run far past the storage are harmless for a refused region.
            const bool wrote =
                put_texels(a, &cs.r, data.data(), cs.accepted ? 1024 : UINT64_MAX / 2, 1u << 15);
            EXPECT_EQ(wrote, cs.accepted);
            EXPECT_TRUE(t.guards_intact());
            if (!cs.accepted) {
                EXPECT_EQ(t.bytes, before);
            }
            std::vector<uint8_t> back(1 << 18, 0);
            EXPECT_EQ(get_texels(a, &cs.r, back.data(), 1024, 1u << 15), cs.accepted);
            if (cs.accepted) {
                // The compared length is in whole blocks: 5 texels in blocks of 4 give (5 + 3) / 4
                // = 2 blocks, 16 bytes at 8 bytes a block. Bytes between rows are not compared.
                const uint64_t row = (uint64_t(cs.r.width) + a.layout.block_width - 1) /
                                     a.layout.block_width * a.layout.bytes_per_block;
                const uint64_t rows =
                    (uint64_t(cs.r.height) + a.layout.block_height - 1) / a.layout.block_height;
                // Depth counts for 3D only; the accepted 2D case with depth 0 still copies one
                // slice.
                const uint64_t slices = cs.target == 2 ? uint64_t(cs.r.depth) : 1;
                for (uint64_t i = 0; i < slices; ++i)
                    for (uint64_t j = 0; j < rows; ++j)
                        ASSERT_EQ(std::memcmp(back.data() + i * (1u << 15) + j * 1024,
                                              data.data() + i * (1u << 15) + j * 1024, row),
                                  0);
            }
        }
    }
    // Without storage, data or region nothing happens.
    HostTexture t(1, 8, 8, 1, 37, kTexLinear);
    const TexelAccess a = texel_access(t.address(), 0);
    const CopyRegion r{0, 0, 0, 1, 1, 1};
    EXPECT_FALSE(put_texels(a, nullptr, t.bytes.data(), 4, 4));
    EXPECT_FALSE(put_texels(a, &r, nullptr, 4, 4));
    // The access above was taken while storage existed; one taken after the address is cleared
    // must report failure.
    t.texture->host_address = 0;
    EXPECT_FALSE(texel_access(t.address(), 0).ok);
}

// Writes to block-linear storage, levels and layers, read back whole through the untiler of the
// texture code: the level's linear image must hold the written rows and nothing else changed.
TEST(TexelBounds, BlockLinearRoundTripsAgainstTheUntiler) {
    // A fixed seed repeats the same regions on every run, so a failing round can be reproduced.
    std::mt19937 rng(11);
    struct Shape {
        int32_t target, w, h, d, levels;
    };
    const Shape shapes[] = {{1, 100, 70, 1, 3}, {4, 40, 24, 3, 2}, {2, 32, 16, 12, 2}};
    for (const Shape& sh : shapes) {
        SCOPED_TRACE(sh.target);
        HostTexture t(sh.target, sh.w, sh.h, sh.d, 37, 0, sh.levels);
        ASSERT_TRUE(t.layout.block_linear);
        const uint8_t* storage = t.bytes.data() + kGuard;
        // Mirrors the storage in linear form. It is kept across the rounds of a shape, so damage
        // to texels written in an earlier round shows too.
        std::vector<uint8_t> model(t.layout.linear_size, 0);
        for (int round = 0; round < 30; ++round) {
            const int32_t level = int32_t(rng() % t.layout.level_count);
            const int32_t layer = int32_t(rng() % t.layout.layer_count);
            // A view struct selecting the level and layer.
            uint8_t view[16] = {};
            view[0] = uint8_t(level);
            view[2] = 1;
            view[4] = uint8_t(layer);
            view[6] = 1;
            view[14] = 0x03;
            const TexelAccess a = texel_access(t.address(), reinterpret_cast<uint64_t>(view));
            ASSERT_TRUE(a.ok);
            const LevelLayout& lv = t.layout.levels[size_t(level)];
            // Each level halves the size and stops at 1: 100x70 is 25x17 at level 2.
            const int32_t lw = std::max(sh.w >> level, 1), lh = std::max(sh.h >> level, 1);
            // Only 3D depth shrinks with the level, 12 slices becoming 6. For the other targets
            // the layer comes from the view and a region has one slice.
            const int32_t ld = sh.target == 2 ? std::max(sh.d >> level, 1) : 1;
            CopyRegion r{};
            r.x = int32_t(rng() % lw);
            r.y = int32_t(rng() % lh);
            r.z = int32_t(rng() % ld);
            // The size is drawn from what is left after the origin, so the region stays inside the
            // level: with lw = 100 and x = 90 the width is 1 to 10.
            r.width = 1 + int32_t(rng() % (lw - r.x));
            r.height = 1 + int32_t(rng() % (lh - r.y));
            r.depth = 1 + int32_t(rng() % (ld - r.z));
            std::vector<uint8_t> data(size_t(r.width) * r.height * r.depth * 4);
            for (uint8_t& b : data)
                b = uint8_t(rng());
            // No strides are passed: rows and slices are packed tightly in data, which is how the
            // model copy below reads them.
            ASSERT_TRUE(write_texels(a, &r, data.data()));
            const uint64_t slices = sh.target == 2 ? uint64_t(r.depth) : 1, first = sh.target == 2 ? r.z : 0;
            // Layers of a level lie one after another in the linear image, linear_size bytes
            // apart.
            uint8_t* level_model = model.data() + lv.linear_offset + uint64_t(layer) * lv.linear_size;
            // Repeats the write with plain row copies: slices are rows * row_pitch apart in the
            // model, and a texel is 4 bytes.
            for (uint64_t i = 0; i < slices; ++i)
                for (int32_t j = 0; j < r.height; ++j)
                    std::memcpy(level_model + (first + i) * lv.rows * lv.row_pitch +
                                    uint64_t(r.y + j) * lv.row_pitch + uint64_t(r.x) * 4,
                                data.data() + (i * r.height + j) * r.width * 4, size_t(r.width) * 4);
            // Every level and layer is untiled and compared, so a write that landed in the wrong
            // level, layer or row padding fails as well.
            std::vector<uint8_t> whole(t.layout.linear_size, 0);
            ASSERT_TRUE(untile_levels(t.layout, t.layout.levels, storage, whole.data()));
            ASSERT_EQ(whole, model) << "round " << round;
            std::vector<uint8_t> back(data.size());
            // Reads the same region back with tight strides, which checks the read path apart from
            // the untiler.
            ASSERT_TRUE(
                get_texels(a, &r, back.data(), uint64_t(r.width) * 4, uint64_t(r.width) * 4 * r.height));
            ASSERT_EQ(back, data);
            ASSERT_TRUE(t.guards_intact());
        }
    }
}

} // namespace
