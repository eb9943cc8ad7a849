// The glyph patch's texture access over the texture code's registry: which registered textures
// count as a font's sheets, and block reads and writes of a cell region by texture id, checked
// against the texture code's whole-texture untiler.
#include "port/glyph_textures.h"

#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace zelk;
using namespace zelk::nvn;

namespace {

constexpr int32_t kBc4 = 73, kRgba8 = 37;

// A registered texture over heap storage (the registry only needs an address and a size).
struct SheetTexture {
    // The registered address points into this vector, so it must not be resized once the texture
    // is registered.
    std::vector<uint8_t> bytes;
    Texture* texture = new Texture;
    TextureLayout layout;
    // storage_size: the storage the texture says it has (0: its layout's).
    SheetTexture(uint32_t id, int32_t w, int32_t h, uint32_t layers, int32_t format = kBc4,
                 bool block_linear = true, uint64_t storage_size = 0) {
        TextureDesc& d = texture->desc;
        // Layer counts 0 and 1 both describe a plain 2D texture of depth 1, but layer_count below
        // keeps the raw number, which lets a test register a 0.
        d.target = layers > 1 ? kTarget2DArray : kTarget2D;
        d.width = w, d.height = h, d.depth = int32_t(layers ? layers : 1), d.format = format, d.levels = 1;
        // The stride is in bytes per row of blocks: w / 4 blocks of 8 bytes is w * 2, so 128 for a
        // width of 64.
        if (!block_linear) d.flags = kTexLinear, d.stride = w * 2;
        layout = compute_texture_layout(d);
        EXPECT_TRUE(layout.valid);
        bytes.resize(layout.storage_size);
        // Seeding with the id makes the contents repeatable and different for each texture.
        std::mt19937 rng(id);
        for (auto& b : bytes)
            b = uint8_t(rng());
        texture->format_row = nvn_format_info(format);
        texture->host_address = reinterpret_cast<uint64_t>(bytes.data());
        // Only the claimed size changes; the heap buffer keeps the full layout size.
        texture->storage_size = storage_size ? storage_size : bytes.size();
        texture->block_linear = block_linear;
        texture->layer_count = layers;
        texture->id = id;
        // Cleared before use, so that a later 1 can only come from a write under test.
        texture->dirty.store(0);
        // Registered last, when the address and size the registry needs are in place.
        register_texture_storage(texture);
    }
    ~SheetTexture() {
        // It leaves the registry before it is released, and the bytes are freed only after this
        // body, so no registered address dangles.
        unregister_texture_storage(texture);
        release_obj(texture);
    }
    std::vector<uint8_t> untiled() const {
        std::vector<uint8_t> out(layout.linear_size);
        EXPECT_TRUE(untile_levels(layout, layout.levels, bytes.data(), out.data()));
        return out;
    }
};

TEST(GlyphTextures, SheetsAreFoundByFormatSizeLayersAndTheFirstSheetsBytesInRegistryOrder) {
    constexpr int32_t W = 128, H = 64;
    // BC4 stores 16 texels in 8 bytes, half a byte a texel: 128 * 64 / 2 = 4096.
    const size_t sheet = size_t(W) * H / 2;
    // Held by pointer because the destructor unregisters and releases: copies made as the vector
    // grows would do that twice. The ids follow the push order, so id - 101 is the index.
    std::vector<std::unique_ptr<SheetTexture>> t;
    t.push_back(std::make_unique<SheetTexture>(101, W, H, 2));         // the font's texture
    t.push_back(std::make_unique<SheetTexture>(102, W, H, 2));         // same shape, other bytes
    t.push_back(std::make_unique<SheetTexture>(103, W, H, 2, kRgba8)); // not BC4
    t.push_back(std::make_unique<SheetTexture>(104, W, H * 2, 2));     // other size
    t.push_back(std::make_unique<SheetTexture>(105, W, H, 3));         // other layer count
    t.push_back(std::make_unique<SheetTexture>(106, W, H, 2));         // known already
    t.push_back(std::make_unique<SheetTexture>(107, W, H, 2));         // being destroyed
    t.push_back(
        std::make_unique<SheetTexture>(108, W, H, 2, kBc4, true, W * H / 2 - 1)); // storage short of a sheet
    t.push_back(std::make_unique<SheetTexture>(109, W, H, 2));                    // a second copy
    // Taken from the storage as it lies, still tiled, because the lookup is given storage bytes
    // and not untiled ones.
    const std::vector<uint8_t> font(t[0]->bytes.begin(), t[0]->bytes.begin() + sheet);
    // Every texture but 102 gets the font's bytes, so each of the others that must be left out is
    // ruled out by its one differing property and not by its contents.
    for (int i : {2, 3, 4, 5, 6, 7, 8})
        std::memcpy(t[size_t(i)]->bytes.data(), font.data(), std::min(sheet, t[size_t(i)]->bytes.size()));
    // The texture stays registered, so the lookup itself has to skip it.
    t[6]->texture->finalized.store(1);
    const port::GlyphTextureOps ops = port::texture_glyph_ops();

    std::vector<uint32_t> ids = ops.find_sheets(W, H, 2, font.data(), font.size(), {106});
    std::vector<uint32_t> want;
    for (auto& x : t)
        if (x->texture->id == 101 || x->texture->id == 109) want.push_back(x->texture->id);
    // Registry order is storage address order.
    std::sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) {
        // Heap addresses differ from run to run, so the expected order is worked out here and not
        // written down.
        return t[a - 101]->texture->host_address < t[b - 101]->texture->host_address;
    });
    EXPECT_EQ(ids, want);
    // Zero bytes to compare must match nothing, not everything.
    EXPECT_TRUE(ops.find_sheets(W, H, 2, font.data(), 0, {}).empty());

    // One sheet: 0 and 1 layers are the same count.
    SheetTexture single(110, 32, 32, 0), one(111, 32, 32, 1);
    std::memcpy(one.bytes.data(), single.bytes.data(), 512);
    ids = ops.find_sheets(32, 32, 1, single.bytes.data(), 512, {});
    EXPECT_EQ(ids.size(), 2u);
}

TEST(GlyphTextures, BlockWritesReplaceOnlyTheRegionOfTheirLayerAndMarkTheTextureWritten) {
    SheetTexture tex(201, 64, 64, 2);
    const std::vector<uint8_t> before = tex.untiled();
    const port::GlyphTextureOps ops = port::texture_glyph_ops();
    // In blocks the region starts at column 2, row 3 and is 4 wide and 2 high, so it takes 4 * 2 *
    // 8 = 64 bytes. Layer 1 is used so that a dropped layer offset would show.
    const uint32_t x = 8, y = 12, w = 16, h = 8, layer = 1, row_blocks = w / 4;
    std::vector<uint8_t> blocks(size_t(row_blocks) * (h / 4) * 8);
    std::mt19937 rng(7);
    for (auto& b : blocks)
        b = uint8_t(rng());

    std::vector<uint8_t> read;
    ASSERT_TRUE(ops.read_blocks(201, layer, x, y, w, h, &read));
    const LevelLayout& lv = tex.layout.levels[0];
    // In the untiled copy the layers of a level follow each other, linear_size apart.
    const uint64_t layer_base = lv.linear_offset + layer * lv.linear_size;
    for (uint32_t r = 0; r < h / 4; ++r) // what was read is what the untiler shows
        EXPECT_EQ(0, std::memcmp(read.data() + r * row_blocks * 8,
                                 before.data() + layer_base + (y / 4 + r) * lv.row_pitch + x / 4 * 8,
                                 row_blocks * 8));

    // Read before the write, as the check is that the count has grown, not what it is.
    const uint32_t generation = tex.texture->write_generation.load();
    ASSERT_TRUE(ops.write_blocks(201, layer, x, y, w, h, blocks.data(), blocks.size()));
    EXPECT_EQ(tex.texture->dirty.load(), 1);
    EXPECT_GT(tex.texture->write_generation.load(), generation); // reported to cpu_wrote
    // Starting from the old contents makes the full comparison also catch a stray change outside
    // the region or in layer 0.
    std::vector<uint8_t> want = before;
    for (uint32_t r = 0; r < h / 4; ++r)
        std::memcpy(want.data() + layer_base + (y / 4 + r) * lv.row_pitch + x / 4 * 8,
                    blocks.data() + r * row_blocks * 8, row_blocks * 8);
    EXPECT_EQ(tex.untiled(), want);
    ASSERT_TRUE(ops.read_blocks(201, layer, x, y, w, h, &read));
    EXPECT_EQ(read, blocks);
}

TEST(GlyphTextures, RegionsThatDoNotFitAreRefusedWithNothingWritten) {
    SheetTexture tex(301, 64, 32, 2);
    SheetTexture linear(302, 64, 32, 1, kBc4, false);
    SheetTexture cut(303, 64, 32, 2, kBc4, true,
                     tex.layout.layer_size + 100); // the second layer is not all there
    // The raw storage, not the untiled view, so a write into tiling padding would show as well.
    const std::vector<uint8_t> storage = tex.bytes;
    const port::GlyphTextureOps ops = port::texture_glyph_ops();
    const std::vector<uint8_t> blocks(4096, 0x5A);
    struct Case {
        // Each row breaks one rule: x off the 4-texel grid, zero width, a height of 6, 60 + 8 past
        // the width of 64, 28 + 8 past the height of 32, layer 2 of 2, 31 bytes where 16x8 needs
        // 64, an unknown id, a linear texture, and a layer beyond the claimed storage.
        uint32_t id, layer, x, y, w, h;
        size_t size;
    } cases[] = {
        {301, 0, 2, 0, 4, 4, 4096},  {301, 0, 0, 0, 0, 4, 4096},  {301, 0, 0, 0, 4, 6, 4096},
        {301, 0, 60, 0, 8, 4, 4096}, {301, 0, 0, 28, 4, 8, 4096}, {301, 2, 0, 0, 4, 4, 4096},
        {301, 0, 0, 0, 16, 8, 31},   {999, 0, 0, 0, 4, 4, 4096},  {302, 0, 0, 0, 4, 4, 4096},
        {303, 1, 0, 0, 4, 4, 4096},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out{1};
        EXPECT_FALSE(ops.write_blocks(c.id, c.layer, c.x, c.y, c.w, c.h, blocks.data(), c.size))
            << c.id << " " << c.x << "," << c.y;
        // Reads take no size, so the row with 31 bytes is a valid region for them and is left out.
        if (c.size == 4096) {
            EXPECT_FALSE(ops.read_blocks(c.id, c.layer, c.x, c.y, c.w, c.h, &out)) << c.id;
        }
    }
    EXPECT_EQ(tex.bytes, storage);
    EXPECT_TRUE(ops.write_blocks(301, 1, 60, 28, 4, 4, blocks.data(), 8)); // the last block of the last layer
    // All of layer 0, 64 * 32 / 2 = 1024 bytes: storage is judged by the layer asked for, so the
    // incomplete second layer does not block the first.
    EXPECT_TRUE(ops.write_blocks(303, 0, 0, 0, 64, 32, blocks.data(), 1024));
}

} // namespace
