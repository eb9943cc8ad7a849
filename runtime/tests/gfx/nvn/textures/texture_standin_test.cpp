// The quick stand-in over astcenc-made ASTC levels (of ImageMagick's wizard:): the level split and its
// clamps, the small levels encoded at the fastest preset exactly as a full encode makes them, the large
// levels solid blocks of the texel each samples from the full level's decode (astcenc made the data), opaque
// exactly, with or without row copies.
#include "astc_tool_support.h"
#include "gfx/nvn/textures/astc_output.h"
#include "gfx/nvn/textures/astc_transcode.h"
#include "gfx/nvn/textures/bc7_block.h"
#include "gfx/nvn/textures/texture_layout.h"

#include <gtest/gtest.h>

using namespace zelk::nvn;

namespace {

// With 1024 and 11 levels the chain runs 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1, so level 4
// is 64 texels wide and level 6 is 16. The level numbers in both tests rest on that.
TextureDesc astc_8x8(int32_t size, int32_t levels) {
    TextureDesc d;
    d.target = kTarget2D;
    d.width = d.height = size;
    d.depth = 1;
    d.levels = levels;
    d.format = 128; // RGBA_ASTC_8x8
    return d;
}

} // namespace

TEST(QuickStandin, LevelSplitAndItsClamps) {
    const TextureLayout big = compute_texture_layout(astc_8x8(1024, 11));
    ASSERT_TRUE(big.valid);
    // The full level is the first one no larger than full_px, the encode level the first no larger
    // than encode_px: 64 and 16 give levels 4 and 6. A full_px of 8 is raised to 16 (level 6), an
    // encode_px of 0 to 1 (level 10). There is no split when level 0 already fits, or when no
    // level does, as when three levels stop at 256. Five levels end at 64, so the encode level is
    // 5, one past the last: nothing is encoded.
    struct Row {
        const char* what;
        TextureLayout layout;
        int64_t full_px, encode_px;
        bool split;
        uint32_t full, encode;
    } rows[] = {
        {"1024 with 11 levels", big, 64, 16, true, 4, 6},
        {"full_px 8 is 16, encode_px 0 is 1", big, 8, 0, true, 6, 10},
        {"one level", compute_texture_layout(astc_8x8(1024, 1)), 64, 16, false, 0, 0},
        {"level 0 small already", compute_texture_layout(astc_8x8(64, 7)), 64, 16, false, 0, 0},
        {"no level small enough", compute_texture_layout(astc_8x8(1024, 3)), 64, 16, false, 0, 0},
        {"no level for encoding", compute_texture_layout(astc_8x8(1024, 5)), 64, 16, true, 4, 5},
    };
    for (const Row& r : rows) {
        const StandinSplit s = standin_split(r.layout, r.full_px, r.encode_px);
        EXPECT_EQ(s.split, r.split) << r.what;
        EXPECT_EQ(s.full_level, r.full) << r.what;
        EXPECT_EQ(s.encode_level, r.encode) << r.what;
    }
}

TEST(QuickStandin, SmallLevelsEncodedLargeOnesSolidFromTheFullLevel) {
    const auto dir = astc_test::scratch("standin");
    std::vector<std::string> sizes;
    for (int s = 1024; s >= 1; s /= 2)
        sizes.push_back(std::to_string(s) + "x" + std::to_string(s));
    const TextureLayout layout = compute_texture_layout(astc_8x8(1024, 11));
    ASSERT_EQ(layout.levels.size(), 11u);
    std::vector<uint8_t> linear(layout.linear_size);
    for (size_t i = 0; i < sizes.size(); ++i) {
        // ImageMagick's wizard at each level's size, opaque, then astcenc.
        const auto png = dir / ("l" + std::to_string(i) + ".png"),
                   astc = dir / ("l" + std::to_string(i) + ".astc");
        // The exclamation mark makes convert ignore the picture's own proportions, so each level
        // comes out square at exactly the size the layout expects.
        ASSERT_EQ(astc_test::run("convert wizard: -alpha off -resize " + sizes[i] + "! " + png.string()), 0);
        ASSERT_EQ(astc_test::run("astcenc -cl " + png.string() + " " + astc.string() + " 8x8 -fastest"), 0);
        const auto f = astc_test::read_astc(astc);
        // The copy below trusts this size: a level of another length would run into its
        // neighbour's place in the linear chain.
        ASSERT_EQ(f.blocks.size(), layout.levels[i].linear_size) << sizes[i];
        std::copy(f.blocks.begin(), f.blocks.end(), linear.begin() + layout.levels[i].linear_offset);
    }
    const StandinSplit split = standin_split(layout, 64, 16);
    std::vector<uint8_t> quick, copied, full;
    AstcOutputResult r;
    ASSERT_TRUE(astc_quick_standin(layout, linear.data(), linear.size(), AstcOutput::kBc7, false, split,
                                   false, quick, r))
        << r.error;
    ASSERT_TRUE(astc_quick_standin(layout, linear.data(), linear.size(), AstcOutput::kBc7, false, split, true,
                                   copied, r))
        << r.error;
    EXPECT_EQ(quick, copied) << "row copies change nothing";
    AstcOutputJob job;
    job.preset = 0;
    job.first_level = 6;
    ASSERT_TRUE(astc_to_output(layout, linear.data(), linear.size(), job, full, r)) << r.error;
    const std::vector<CacheLevel> table = astc_output_table(layout, AstcOutput::kBc7);
    for (size_t i = 6; i < 11; ++i)
        EXPECT_TRUE(std::equal(full.begin() + table[i].offset, full.begin() + table[i].offset + table[i].size,
                               quick.begin() + table[i].offset))
            << "level " << i << " is the fastest preset's encode";

    // Level 4 (64x64) as astcenc's library decodes it: the texels the solid blocks take.
    const LevelLayout& l4 = layout.levels[4];
    std::vector<uint8_t> texels(64 * 64 * 4);
    const AstcImageDesc d{kTfAstc, 64, 64, 8, 8};
    ASSERT_EQ(astc_decode_cpu(&d, linear.data() + l4.linear_offset, size_t(l4.linear_size), 1, texels.data(),
                              nullptr),
              kTranscodeOk);
    auto block_at = [&](size_t level, uint32_t bx, uint32_t by) {
        // Rounds up so that a level narrower than a block still has one: 1024 texels give 256
        // blocks across, 1 texel gives 1.
        const uint32_t across = (layout.levels[level].width + 3) / 4;
        return &quick[table[level].offset + (size_t(by) * across + bx) * 16];
    };
    // Here sx and sy name the level 4 texel that the block should show. The block is compared byte
    // for byte with a solid block of that texel, then decoded, so that an error inside
    // solid_bc7_block itself would show too.
    auto expect_solid_of = [&](size_t level, uint32_t bx, uint32_t by, uint32_t sx, uint32_t sy) {
        uint8_t want[16], got[64];
        solid_bc7_block(&texels[(size_t(sy) * 64 + sx) * 4], want);
        EXPECT_EQ(std::memcmp(block_at(level, bx, by), want, 16), 0)
            << "level " << level << " block " << bx << "," << by;
        ASSERT_TRUE(bc7::decode_block(block_at(level, bx, by), got));
        for (int t = 0; t < 16; ++t) {
            EXPECT_EQ(got[t * 4 + 3], 255);
            // In BC7 mode 6 the four channels of an endpoint share its lowest bit. Alpha 255 needs
            // that bit set, so an even colour value can come out one off.
            for (int c = 0; c < 3; ++c)
                EXPECT_LE(std::abs(int(got[t * 4 + c]) - int(texels[(size_t(sy) * 64 + sx) * 4 + c])), 1);
        }
    };
    // A block takes the texel under its centre, scaled to level 4. Block 10 of level 0 has its
    // centre at x = 42, and 42 / 16 gives 2; block (3, 7) of level 5 has its centre at (14, 30),
    // which doubles to (28, 60). Level 4 is solid as well: its first block shows texel (2, 2).
    expect_solid_of(0, 0, 0, 0, 0);
    expect_solid_of(0, 10, 0, 2, 0);
    expect_solid_of(4, 0, 0, 2, 2);
    expect_solid_of(5, 3, 7, 28, 60);
    for (size_t i = 0; i < 6; ++i)
        for (uint64_t b = 0; b < table[i].size; b += 16) {
            ASSERT_EQ(bc7::block_mode(&quick[table[i].offset + b]), 6) << "level " << i;
            // The top bit of byte 7 is bit 63, the first endpoint's p-bit in mode 6. Seven alpha
            // bits and a clear p-bit reach 254 at most.
            ASSERT_EQ(quick[table[i].offset + b + 7] & 0x80, 0x80) << "alpha 255: p-bit set, level " << i;
        }

    // The rows variant: level 0's 256 block rows sample 64 source rows, so 64 rows are stored
    // (level 1's 128 and levels 2-3 all distinct); through its row table it is the same stand-in.
    std::vector<uint8_t> by_rows;
    StandinRows rows;
    ASSERT_TRUE(astc_quick_standin_rows(layout, linear.data(), linear.size(), false, split, by_rows, rows, r))
        << r.error;
    ASSERT_EQ(rows.level_offsets.size(), 11u);
    EXPECT_EQ(rows.level_offsets[1], 64u * 256 * 16) << "level 0 keeps 64 rows";
    EXPECT_EQ(rows.level_offsets[2] - rows.level_offsets[1], 64u * 128 * 16) << "level 1 keeps 64 rows";
    EXPECT_EQ(by_rows.size(), quick.size() - (256u - 64) * 256 * 16 - (128u - 64) * 128 * 16);
    ASSERT_EQ(rows.row_offsets[0].size(), 256u);
    // Block rows 0 to 3 have their centres at y = 2, 6, 10 and 14, which all scale to source row
    // 0; row 4 has its centre at 18 and moves on to source row 1.
    EXPECT_EQ(rows.row_offsets[0][0], rows.row_offsets[0][3]) << "four block rows show one source row";
    EXPECT_NE(rows.row_offsets[0][3], rows.row_offsets[0][4]);
    EXPECT_TRUE(rows.row_offsets[6].empty()) << "encoded levels are stored whole";
    EXPECT_EQ(expand_standin_rows(layout, by_rows, rows), quick);
    // Nothing reads the two outputs after this call, so it does not matter what a refusal leaves
    // in them.
    EXPECT_FALSE(astc_quick_standin_rows(layout, linear.data(), linear.size(), false, StandinSplit{}, by_rows,
                                         rows, r))
        << "no split: no rows variant";
}
