// The alpha analysis of ASTC blocks from their bits, against astcenc's library decode: blocks the
// astcenc program made at every footprint, crafted blocks that pin each colour range's
// unquantized alpha, random blocks, and the edge cases one table holds.
#include "astc_tool_support.h"
#include "gfx/nvn/textures/astc_alpha.h"
#include "gfx/nvn/textures/astc_transcode.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

using namespace zelk::nvn;

namespace {

// The smallest alpha each block decodes to (astcenc, LDR): the blocks decoded as one row.
std::vector<uint8_t> decoded_min_alpha(const uint8_t* blocks, size_t count, uint32_t bw, uint32_t bh,
                                       std::vector<uint8_t>* texels = nullptr) {
    const AstcImageDesc d{kTfAstc, uint32_t(count * bw), bh, bw, bh};
    std::vector<uint8_t> rgba(count * bw * bh * 4);
    EXPECT_EQ(astc_decode_cpu(&d, blocks, count * 16, 1, rgba.data(), nullptr), kTranscodeOk);
    std::vector<uint8_t> out(count, 255);
    for (uint32_t y = 0; y < bh; ++y)
        for (size_t x = 0; x < count * bw; ++x)
            out[x / bw] = std::min(out[x / bw], rgba[(y * count * bw + x) * 4 + 3]);
    if (texels) texels->swap(rgba);
    return out;
}

const uint32_t kFootprints[14][2] = {{4, 4}, {5, 4},  {5, 5},  {6, 5},  {6, 6},   {8, 5},   {8, 6},
                                     {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};

using u128 = unsigned __int128;

std::array<uint8_t, 16> bytes_of(u128 v) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &v, 16);
    return b;
}

u128 random_u128(std::mt19937_64& rng) {
    return (u128(rng()) << 64) | rng();
}

// A one-partition block of `mode` with colour endpoint mode `cem`, random bits between bit 17
// and the weights, and all `weight_bits` weight bits zero (every texel takes endpoint 0).
std::array<uint8_t, 16> zero_weight_block(uint32_t mode, uint32_t cem, uint32_t weight_bits,
                                          std::mt19937_64& rng) {
    const u128 colour = (random_u128(rng) << 17) & ((u128(1) << (128 - weight_bits)) - 1);
    return bytes_of(colour | mode | (u128(cem) << 13));
}

} // namespace

// astcenc-made blocks of all 14 footprints, from an opaque image and one with alpha (sizes that
// are not block multiples): an opaque answer always decodes at 255, the opaque image is opaque
// block for block and the image with alpha is not.
TEST(AstcAlpha, AstcencBlocksOfEveryFootprint) {
    const auto dir = astc_test::scratch("alpha_fp");
    astc_test::draw_images(dir, {"70x50"});
    for (const auto& fp : kFootprints) {
        const std::string size = std::to_string(fp[0]) + "x" + std::to_string(fp[1]);
        SCOPED_TRACE(size);
        for (const char* kind : {"opaque", "alpha"}) {
            SCOPED_TRACE(kind);
            const auto astc = dir / "t.astc", ktx = dir / "t.ktx";
            ASSERT_TRUE(astc_test::astcenc_round(dir / (std::string(kind) + "_70x50.tga"), astc, ktx, size,
                                                 false, "-medium"));
            const auto f = astc_test::read_astc(astc);
            const size_t n = f.blocks.size() / 16;
            const auto alpha = decoded_min_alpha(f.blocks.data(), n, fp[0], fp[1]);
            size_t called_alpha = 0, decoded_alpha = 0;
            for (size_t i = 0; i < n; ++i) {
                const bool has = astc_block_has_alpha(&f.blocks[i * 16], fp[0], fp[1]);
                if (!has) {
                    EXPECT_EQ(alpha[i], 255) << "block " << i;
                }
                called_alpha += has;
                decoded_alpha += alpha[i] < 255;
            }
            EXPECT_EQ(astc_has_alpha(f.blocks.data(), f.blocks.size(), fp[0], fp[1]),
                      std::string(kind) == "alpha");
            if (std::string(kind) == "opaque") {
                EXPECT_EQ(called_alpha, 0u);
            } else {
                EXPECT_GE(called_alpha, decoded_alpha);
            }
        }
    }
}

// Endpoint modes 4 (luminance and alpha) and 10 (RGB scale with two alphas) with all weights
// zero: every texel's alpha is the first alpha endpoint. Over every valid block mode of three
// footprints (every colour range from 6 to 256 levels between them) and random endpoint bits,
// the analysis's endpoint equals astcenc's decode exactly.
TEST(AstcAlpha, EndpointAlphaEqualsAstcencInEveryColourRange) {
    std::mt19937_64 rng(37);
    std::set<uint32_t> ranges;
    for (const uint32_t* fp : {kFootprints[0], kFootprints[7], kFootprints[13]}) {
        SCOPED_TRACE(std::to_string(fp[0]) + "x" + std::to_string(fp[1]));
        std::vector<uint8_t> blocks, expected;
        for (uint32_t cem : {4u, 10u})
            for (uint32_t mode = 0; mode < 2048; ++mode) {
                const AstcAlphaEndpoints probe =
                    astc_alpha_endpoints(bytes_of(mode | (cem << 13)).data(), fp[0], fp[1]);
                if (probe.kind != AstcAlphaEndpoints::kEndpoints) continue;
                ranges.insert(probe.colour_levels);
                for (int k = 0; k < 16; ++k) {
                    const auto b = zero_weight_block(mode, cem, probe.weight_bits, rng);
                    const AstcAlphaEndpoints e = astc_alpha_endpoints(b.data(), fp[0], fp[1]);
                    ASSERT_EQ(e.count, 1);
                    blocks.insert(blocks.end(), b.begin(), b.end());
                    expected.push_back(e.alpha[0][0]);
                }
            }
        ASSERT_FALSE(expected.empty());
        const auto decoded = decoded_min_alpha(blocks.data(), expected.size(), fp[0], fp[1]);
        size_t differ = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            differ += decoded[i] != expected[i];
        EXPECT_EQ(differ, 0u) << "of " << expected.size() << " blocks";
    }
    EXPECT_EQ(ranges,
              (std::set<uint32_t>{6, 8, 10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 160, 192, 256}));
}

// Random blocks, half of them with a valid block mode: whenever the analysis answers opaque,
// astcenc decodes alpha 255 everywhere.
TEST(AstcAlpha, RandomBlocksCalledOpaqueDecodeOpaque) {
    std::mt19937_64 rng(44);
    for (const uint32_t* fp : {kFootprints[0], kFootprints[4], kFootprints[9], kFootprints[13]}) {
        SCOPED_TRACE(std::to_string(fp[0]) + "x" + std::to_string(fp[1]));
        std::vector<uint32_t> modes;
        for (uint32_t mode = 0; mode < 2048; ++mode)
            if (astc_alpha_endpoints(bytes_of(mode | (12u << 13)).data(), fp[0], fp[1]).kind ==
                AstcAlphaEndpoints::kEndpoints)
                modes.push_back(mode);
        constexpr size_t kBlocks = 20000;
        std::vector<uint8_t> blocks;
        for (size_t i = 0; i < kBlocks; ++i) {
            u128 v = random_u128(rng);
            if (i % 2) v = (v & ~u128(0x7FF)) | modes[rng() % modes.size()];
            const auto b = bytes_of(v);
            blocks.insert(blocks.end(), b.begin(), b.end());
        }
        const auto alpha = decoded_min_alpha(blocks.data(), kBlocks, fp[0], fp[1]);
        size_t wrong = 0, opaque = 0;
        for (size_t i = 0; i < kBlocks; ++i) {
            if (!astc_block_has_alpha(&blocks[i * 16], fp[0], fp[1])) ++opaque, wrong += alpha[i] != 255;
        }
        EXPECT_EQ(wrong, 0u) << "of " << opaque << " blocks called opaque";
    }
}

TEST(AstcAlpha, EdgeCases) {
    auto void_extent = [](uint32_t flags, uint32_t s0, uint32_t s1, uint32_t t0, uint32_t t1,
                          uint16_t alpha) {
        return (u128(alpha) << 112) | (u128(0x4000) << 64) | (u128(t1) << 51) | (u128(t0) << 38) |
               (u128(s1) << 25) | (u128(s0) << 12) | (u128(flags) << 9) | 0x1FC;
    };
    // 4x4 grid of 2-bit weights in a 4x4 block: RGBA direct (mode 12) endpoints get 8 bits each.
    auto rgba_direct = [](uint8_t a0, uint8_t a1) {
        return 66 | (u128(12) << 13) | (u128(a0) << 65) | (u128(a1) << 73);
    };
    const u128 rgb_direct = 66 | (u128(8) << 13) | (u128(0x123456789ABCull) << 17);
    struct Case {
        const char* name;
        u128 block;
        bool alpha;
    } cases[] = {
        {"LDR void extent, alpha 0xFFFF", void_extent(6, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, 0xFFFF), false},
        {"LDR void extent, alpha 0xFFFE", void_extent(6, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, 0xFFFE), true},
        {"LDR void extent with a consistent extent", void_extent(6, 0, 5, 0, 5, 0), true},
        {"LDR void extent with an inconsistent extent", void_extent(6, 5, 5, 0, 5, 0), false},
        {"HDR void extent", void_extent(7, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, 0), false},
        {"void extent without its reserved bits", void_extent(0, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, 0), false},
        {"reserved block mode", u128(0) | (u128(12) << 13), false},
        {"RGB direct only", rgb_direct, false},
        {"HDR RGB direct (our decoder gives alpha 254)", (rgb_direct & ~(u128(15) << 13)) | (u128(11) << 13),
         true},
        {"RGBA direct, alpha 255 and 255", rgba_direct(255, 255), false},
        {"RGBA direct, alpha 255 and 254", rgba_direct(255, 254), true},
        {"weight grid wider than the block", (rgba_direct(0, 0) & ~u128(0x7FF)) | 0x104, false},
    };
    std::vector<uint8_t> all;
    for (const Case& c : cases) {
        const auto b = bytes_of(c.block);
        EXPECT_EQ(astc_block_has_alpha(b.data(), 4, 4), c.alpha) << c.name;
        all.insert(all.end(), b.begin(), b.end());
    }
    // Against astcenc: no case called opaque decodes with alpha.
    const auto decoded = decoded_min_alpha(all.data(), std::size(cases), 4, 4);
    for (size_t i = 0; i < std::size(cases); ++i)
        if (!cases[i].alpha) {
            EXPECT_EQ(decoded[i], 255) << cases[i].name;
        }

    // The scan: whole blocks in order, a partial one ignored, footprints outside 4..12 not analysed.
    const auto opaque = bytes_of(rgba_direct(255, 255)), translucent = bytes_of(rgba_direct(255, 254));
    std::vector<uint8_t> data;
    for (int i = 0; i < 4; ++i)
        data.insert(data.end(), opaque.begin(), opaque.end());
    EXPECT_FALSE(astc_has_alpha(data.data(), data.size(), 4, 4));
    data.insert(data.end(), translucent.begin(), translucent.begin() + 15);
    EXPECT_FALSE(astc_has_alpha(data.data(), data.size(), 4, 4)) << "a partial last block";
    data.push_back(translucent[15]);
    EXPECT_TRUE(astc_has_alpha(data.data(), data.size(), 4, 4)) << "only the last block";
    EXPECT_FALSE(astc_has_alpha(data.data(), 15, 4, 4)) << "less than one block";
    EXPECT_TRUE(astc_has_alpha(nullptr, 0, 4, 4));
    EXPECT_TRUE(astc_has_alpha(opaque.data(), 16, 3, 3));
    EXPECT_TRUE(astc_has_alpha(opaque.data(), 16, 13, 13));
}
