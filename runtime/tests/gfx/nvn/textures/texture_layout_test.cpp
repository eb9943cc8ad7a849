// Texture storage layouts against the goldens of the independent reference
// (tools/texture_layout_reference.py, run at build time): sizes, alignment, every level's
// record, the CPU untile of a whole texture and the region writes, byte for byte.
#include "gfx/nvn/textures/gob_copy.h"
#include "gfx/nvn/textures/texture_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace zelk::nvn;

namespace {

// Field order matters, because the included table fills these records by position. bl_off counts
// from the start of one layer's storage and lin_off from the start of the whole linear buffer.
struct GoldenLevel {
    uint32_t w, h, d, cols, rows, gob_h, gob_d;
    uint64_t lin_off, pitch, lin_size, bl_off, bl_size;
};

// Filled by position from the generated table, so a field may not be moved or inserted without
// changing the generator too. The fields after valid have defaults, so an entry for a refused
// shape can stop there.
struct Golden {
    const char* name;
    int32_t target, format, w, h, d, levels, samples;
    uint32_t flags;
    int newer, packaged;
    uint8_t packaged_bytes[2];
    int64_t stride;
    bool valid;
    int block_linear = 0;
    uint64_t storage = 0, alignment = 0, pitch = 0, layer_size = 0, total = 0, linear_size = 0;
    uint32_t layers = 0;
    std::vector<GoldenLevel> level_list;
    uint64_t untiled_hash = 0, tiled_hash = 0;
};

// The table is built once, on the first call, and the included file supplies nothing but its
// initialisers.
const std::vector<Golden>& goldens() {
    static const std::vector<Golden> table = {
#include "texture_layout_goldens.inc"
    };
    return table;
}

// Takes the top byte of the low 32 bits of the product, so neighbouring offsets get unlike values
// and a misplaced run changes the hash. Offset 1 gives 0x9E3779B1, so 0x9E; offset 2 wraps to
// 0x3C6EF362, so 0x3C. The stored hashes depend on this exact formula.
uint8_t pattern(uint64_t i) {
    return uint8_t((uint32_t(i * 2654435761u) & 0xffffffffu) >> 24);
}

// 64-bit FNV-1a: the xor comes before the multiply, and the result depends on byte order as well
// as on the values. Empty data returns the starting constant.
uint64_t fnv(const std::vector<uint8_t>& data) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : data)
        h = (h ^ b) * 0x100000001b3ull;
    return h;
}

TextureDesc desc_of(const Golden& g) {
    TextureDesc d;
    d.target = g.target;
    d.format = g.format;
    d.width = g.w;
    d.height = g.h;
    d.depth = g.d;
    d.levels = g.levels;
    d.samples = g.samples;
    d.flags = g.flags;
    d.stride = g.stride;
    d.packaged_present = uint8_t(g.packaged);
    d.packaged_layout[0] = g.packaged_bytes[0];
    d.packaged_layout[1] = g.packaged_bytes[1];
    return d;
}

TEST(TextureLayout, SizesAndLevelsMatchTheReference) {
    for (const Golden& g : goldens()) {
        SCOPED_TRACE(g.name);
        const TextureLayout l = compute_texture_layout(desc_of(g), g.newer != 0);
        // A mismatch here ends the whole test, since the remaining fields would have nothing
        // meaningful to be compared with.
        ASSERT_EQ(l.valid != 0, g.valid);
        if (!g.valid) continue;
        EXPECT_EQ(l.block_linear, g.block_linear);
        EXPECT_EQ(l.storage_size, g.storage);
        EXPECT_EQ(l.alignment, g.alignment);
        EXPECT_EQ(l.layer_count, g.layers);
        // A pitch-linear texture reports one level but keeps no level records, so code that walks
        // the levels has to handle this case apart.
        if (!g.block_linear) {
            EXPECT_EQ(l.row_pitch, g.pitch);
            EXPECT_EQ(l.level_count, 1u);
            EXPECT_TRUE(l.levels.empty());
            continue;
        }
        EXPECT_EQ(l.layer_size, g.layer_size);
        EXPECT_EQ(l.block_linear_total, g.total);
        EXPECT_EQ(l.linear_size, g.linear_size);
        EXPECT_EQ(l.newer_model, g.newer);
        // This has to stop the test on a mismatch: the loop below indexes the computed levels by
        // the golden's count.
        ASSERT_EQ(l.levels.size(), g.level_list.size());
        EXPECT_EQ(l.level_count, g.level_list.size());
        for (size_t i = 0; i < g.level_list.size(); ++i) {
            SCOPED_TRACE(i);
            const LevelLayout& a = l.levels[i];
            const GoldenLevel& b = g.level_list[i];
            EXPECT_EQ(a.width, b.w);
            EXPECT_EQ(a.height, b.h);
            EXPECT_EQ(a.depth, b.d);
            EXPECT_EQ(a.columns, b.cols);
            EXPECT_EQ(a.rows, b.rows);
            EXPECT_EQ(a.gob_block_height, b.gob_h);
            EXPECT_EQ(a.gob_block_depth, b.gob_d);
            EXPECT_EQ(a.linear_offset, b.lin_off);
            EXPECT_EQ(a.row_pitch, b.pitch);
            EXPECT_EQ(a.linear_size, b.lin_size);
            EXPECT_EQ(a.block_linear_offset, b.bl_off);
            EXPECT_EQ(a.block_linear_size, b.bl_size);
        }
    }
}

TEST(TextureLayout, UntileAndRegionWritesMatchTheReferenceByteForByte) {
    for (const Golden& g : goldens()) {
        if (!g.valid || !g.block_linear) continue;
        SCOPED_TRACE(g.name);
        const TextureLayout l = compute_texture_layout(desc_of(g), g.newer != 0);
        // The hashes cover exactly this many bytes, so a wrong layer size or count changes them
        // even where every copied byte is right.
        const uint64_t storage_bytes = uint64_t(l.layer_count) * l.layer_size;
        std::vector<uint8_t> storage(storage_bytes);
        for (uint64_t i = 0; i < storage_bytes; ++i)
            storage[i] = pattern(i);
        std::vector<uint8_t> linear(l.linear_size);
        ASSERT_TRUE(untile_levels(l, l.levels, storage.data(), linear.data()));
        EXPECT_EQ(fnv(linear), g.untiled_hash);

        // The write direction starts from a fresh pattern, not from the untiled result. In a round
        // trip, the same mistake made both ways would cancel out.
        for (uint64_t i = 0; i < linear.size(); ++i)
            linear[i] = pattern(i);
        // Starts zeroed, so padding that no level covers goes into the hash as zeros.
        std::vector<uint8_t> tiled(storage_bytes);
        // The two sides nest differently: linear data keeps all layers of a level together, while
        // storage keeps all levels of a layer together. Hence the layer step is the level's
        // linear_size on one side and layer_size on the other. Here the linear rows are the source
        // and the tiled storage is filled.
        for (const LevelLayout& level : l.levels)
            for (uint32_t layer = 0; layer < l.layer_count; ++layer)
                untile_region(l, level, linear.data() + level.linear_offset + layer * level.linear_size,
                              tiled.data() + layer * l.layer_size + level.block_linear_offset);
        EXPECT_EQ(fnv(tiled), g.tiled_hash);
    }
}

// Every copy path (plain and streamed stores; the x86-64 build and, where the processor has it,
// the AVX2 one) gives the reference's bytes both ways, into rows 64-byte aligned and 16 bytes past
// that (where a heap vector's rows start).
TEST(TextureLayout, EveryCopyPathMatchesTheReference) {
    // Each pair is AVX2 first, then streamed. The AVX2 pairs are added only where the processor
    // has it, as running them elsewhere would stop on an illegal instruction.
    std::vector<GobCopyPath> paths = {{false, false}, {false, true}};
    if (gob_copy_avx2_available()) paths.insert(paths.end(), {{true, false}, {true, true}});
    for (const Golden& g : goldens()) {
        if (!g.valid || !g.block_linear) continue;
        const TextureLayout l = compute_texture_layout(desc_of(g), g.newer != 0);
        const uint64_t storage_bytes = uint64_t(l.layer_count) * l.layer_size;
        // Room for the alignment done by hand: up to 63 bytes for the storage, and up to 63 + 16 =
        // 79 for the rows.
        std::vector<uint8_t> storage(storage_bytes + 64), linear(l.linear_size + 128);
        // Rounds up to the next 64-byte boundary. An address 16 past one moves by 48; the outer
        // modulo makes an aligned address move by 0 instead of 64.
        uint8_t* const stored = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) % 64;
        for (const GobCopyPath& path : paths)
            for (size_t offset : {0, 16}) {
                SCOPED_TRACE(std::string(g.name) + (path.avx2 ? " avx2" : " x86-64") +
                             (path.streamed ? " streamed" : " plain") + " +" + std::to_string(offset));
                uint8_t* const rows =
                    linear.data() + (64 - reinterpret_cast<uintptr_t>(linear.data()) % 64) % 64 + offset;
                // Refilled for each path and offset, because the previous pass left its own tiled
                // output here.
                for (uint64_t i = 0; i < storage_bytes; ++i)
                    stored[i] = pattern(i);
                // The flag before the path gives the direction: true copies storage into rows,
                // false copies rows into storage.
                for (const LevelLayout& level : l.levels)
                    for (uint32_t layer = 0; layer < l.layer_count; ++layer)
                        gob_copy_level(l, level, stored + layer * l.layer_size + level.block_linear_offset,
                                       rows + level.linear_offset + layer * level.linear_size, true, path);
                EXPECT_EQ(fnv(std::vector<uint8_t>(rows, rows + l.linear_size)), g.untiled_hash);
                for (uint64_t i = 0; i < l.linear_size; ++i)
                    rows[i] = pattern(i);
                // Clears the source pattern, so that a byte the copy misses cannot pass as written
                // and uncovered padding is zero, as the golden hash expects.
                std::fill(stored, stored + storage_bytes, 0);
                for (const LevelLayout& level : l.levels)
                    for (uint32_t layer = 0; layer < l.layer_count; ++layer)
                        gob_copy_level(l, level, stored + layer * l.layer_size + level.block_linear_offset,
                                       rows + level.linear_offset + layer * level.linear_size, false, path);
                EXPECT_EQ(fnv(std::vector<uint8_t>(stored, stored + storage_bytes)), g.tiled_hash);
            }
    }
}

// Levels above the threshold go around the caches when their rows are 16-byte aligned; smaller
// levels, and rows that are not, take plain stores. A level that large untiles as the plain path
// does.
TEST(TextureLayout, OnlyLargeLevelsAreStreamed) {
    const uint64_t threshold = gob_stream_threshold();
    // Aligned to 64 so that the case's offset alone decides the row alignment. It is far smaller
    // than the level sizes claimed below, so choosing a path may use only the address.
    alignas(64) static uint8_t row[64];
    LevelLayout level;
    // The size limit is strict: exactly the threshold stays plain. Both the start and the pitch
    // must be multiples of 16; a pitch of 4104 is 8 over one, so every second row would be
    // misaligned.
    struct Case {
        uint64_t bytes, pitch, offset;
        bool streamed;
    } cases[] = {
        {threshold, 4096, 0, false},     {threshold + 1, 4096, 0, true},  {threshold + 1, 4096, 16, true},
        {threshold + 1, 4096, 8, false}, {threshold + 1, 4104, 0, false},
    };
    for (const Case& c : cases) {
        level.linear_size = c.bytes;
        level.row_pitch = c.pitch;
        const GobCopyPath p = gob_copy_path(level, row + c.offset, true);
        EXPECT_EQ(p.streamed, c.streamed) << c.bytes << " bytes, pitch " << c.pitch << " +" << c.offset;
        // The instruction set depends on the processor alone, not on the level's size or
        // alignment.
        EXPECT_EQ(p.avx2, gob_copy_avx2_available());
    }
    TextureDesc d;
    d.target = kTarget2D;
    d.format = 37; // RGBA8
    d.width = d.height = 256;
    d.depth = 1;
    // Starts at 256 x 256 x 4 = 256 KiB and doubles until the level is strictly above the
    // threshold. The 64-bit cast keeps the product from overflowing.
    while (uint64_t(d.width) * d.height * 4 <= threshold)
        d.width *= 2;
    const TextureLayout l = compute_texture_layout(d);
    ASSERT_TRUE(l.valid);
    std::vector<uint8_t> storage(l.storage_size), got(l.levels[0].linear_size), want(got.size());
    for (uint64_t i = 0; i < storage.size(); ++i)
        storage[i] = pattern(i);
    // Makes sure the large level really qualifies for streaming with this buffer; otherwise the
    // comparison below would only set plain stores against plain stores.
    ASSERT_TRUE(gob_copy_path(l.levels[0], got.data(), true).streamed);
    untile_block_linear(l, l.levels[0], storage.data(), got.data());
    gob_copy_level(l, l.levels[0], storage.data(), want.data(), true, {false, false});
    EXPECT_TRUE(got == want);
}

// The worked example's first bytes, stated here once more in plain numbers.
TEST(TextureLayout, SectorOrderOfBothModels) {
    TextureDesc d;
    d.target = kTarget2D;
    d.format = 37; // RGBA8
    d.width = 64;
    d.height = 8;
    for (bool newer : {false, true}) {
        const TextureLayout l = compute_texture_layout(d, newer);
        ASSERT_TRUE(l.valid);
        // A row is 64 texels of 4 bytes, so row 1 starts at linear byte 256. Each storage byte
        // holds its own offset modulo 256, so a value read back from the first 256 bytes names
        // where it came from.
        std::vector<uint8_t> storage(l.storage_size), linear(l.levels[0].linear_size);
        for (size_t i = 0; i < storage.size(); ++i)
            storage[i] = uint8_t(i);
        untile_block_linear(l, l.levels[0], storage.data(), linear.data());
        // Row 1, bytes 16..31: from 48..63 in the standard order, 80..95 in the newer one.
        EXPECT_EQ(linear[256 + 16], newer ? 80 : 48);
        EXPECT_EQ(linear[256 + 31], newer ? 95 : 63);
    }
}

TEST(TextureLayout, LevelLayoutsRefusesShapesWithoutALayout) {
    struct Case {
        const char* name;
        void (*spoil)(TextureLayout&);
    };
    // Each entry breaks one rule of an otherwise accepted layout. The last needs two fields, since
    // depth and layers are refused only in combination.
    const Case cases[] = {
        {"no width", [](TextureLayout& l) { l.width = 0; }},
        {"no levels", [](TextureLayout& l) { l.level_count = 0; }},
        {"3 bytes a block", [](TextureLayout& l) { l.bytes_per_block = 3; }},
        {"block height 3", [](TextureLayout& l) { l.gob_block_height = 3; }},
        {"block depth 64", [](TextureLayout& l) { l.gob_block_depth = 64; }},
        {"no row alignment", [](TextureLayout& l) { l.row_alignment = 0; }},
        {"3D with layers", [](TextureLayout& l) { l.depth = 4, l.layer_count = 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextureLayout l;
        l.width = l.height = 16;
        l.row_alignment = 1;
        level_layouts(l);
        // Proves the unspoiled shape is accepted, so the refusal below comes from the spoiled
        // field. It also leaves a successful result behind, which the second call has to clear.
        ASSERT_TRUE(l.levels_valid);
        c.spoil(l);
        level_layouts(l);
        EXPECT_FALSE(l.levels_valid);
        EXPECT_TRUE(l.levels.empty());
    }
    TextureLayout l;
    // A layout without levels is refused before either pointer is used, so null is allowed here.
    EXPECT_FALSE(untile_levels(l, l.levels, nullptr, nullptr));
}

TEST(TextureLayout, BuilderFieldsAndGlyphRows) {
    // Zeroed, so builder fields the test does not set read as 0.
    uint8_t b[BuilderOffsets::size] = {};
    const int32_t fields[][2] = {
        {int32_t(BuilderOffsets::target), 4},  {int32_t(BuilderOffsets::width), 40},
        {int32_t(BuilderOffsets::height), 24}, {int32_t(BuilderOffsets::depth), 3},
        {int32_t(BuilderOffsets::format), 37}, {int32_t(BuilderOffsets::flags), 0x10}};
    // Copied as bytes, because the builder is a raw byte block with 32-bit fields at given
    // offsets.
    for (auto [at, v] : fields)
        std::memcpy(b + at, &v, 4);
    b[BuilderOffsets::packaged_layout] = 0x21;
    b[BuilderOffsets::packaged_present] = 1;
    const TextureDesc d = read_texture_builder(b);
    EXPECT_EQ(d.target, 4);
    EXPECT_EQ(d.width, 40);
    EXPECT_EQ(d.height, 24);
    EXPECT_EQ(d.depth, 3);
    EXPECT_EQ(d.format, 37);
    EXPECT_EQ(d.flags, 0x10u);
    EXPECT_EQ(d.packaged_layout[0], 0x21);
    EXPECT_TRUE(d.packaged_present);

    std::vector<uint8_t> data(64 * 16);
    std::vector<std::pair<size_t, size_t>> seen;
    // The expected rows fit 4x4 blocks of 8 bytes: x 8 is 2 blocks, or 16 bytes in; y 4 is block
    // row 1; width 12 is 3 blocks, or 24 bytes; height 8 is 2 block rows, 64 bytes apart.
    copy_glyph_rows(data.data(), 64, 8, 8, 4, 12, 8,
                    [&](const uint8_t* p, size_t n) { seen.emplace_back(size_t(p - data.data()), n); });
    const std::vector<std::pair<size_t, size_t>> want = {{64 * 1 + 16, 24}, {64 * 2 + 16, 24}};
    EXPECT_EQ(seen, want);
}

} // namespace
