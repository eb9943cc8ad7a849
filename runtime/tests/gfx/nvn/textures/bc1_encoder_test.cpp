// Our BC1 encoder over ImageMagick's built-in images (wizard:, rose:, logo:): PSNR against the
// source above a floor per level and never falling as the level rises; threads and edges; the
// block contract. Our BC1 check decoder agrees with lavapipe (the ASTC lavapipe test).
#include "astc_tool_support.h"
#include "gfx/nvn/textures/bc1_encoder.h"
#include "gfx/nvn/textures/bc7_block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace zelk::nvn;
using bc7::decode_bc1_block;

namespace {

std::vector<uint8_t> decode(const astc_test::Image& img, const std::vector<uint8_t>& blocks) {
    const uint32_t bx = (img.width + 3) / 4;
    std::vector<uint8_t> out(img.rgba.size());
    uint8_t texels[64];
    for (uint32_t y = 0; y < img.height; y += 4)
        for (uint32_t x = 0; x < img.width; x += 4) {
            decode_bc1_block(&blocks[(size_t(y / 4) * bx + x / 4) * 8], texels);
            for (uint32_t i = 0; i < 16; ++i) {
                const uint32_t px = x + i % 4, py = y + i / 4;
                if (px < img.width && py < img.height)
                    std::memcpy(&out[(size_t(py) * img.width + px) * 4], texels + i * 4, 4);
            }
        }
    return out;
}

} // namespace

TEST(Bc1Encoder, ImageMagickImagesAtEveryLevelGroup) {
    const auto dir = astc_test::scratch("bc1");
    const auto& levels = astc_test::kBc1Levels;
    for (const astc_test::Bc1Floor& c : astc_test::kBc1Floors) {
        SCOPED_TRACE(c.name);
        const astc_test::Image img = astc_test::magick(c.name, dir);
        ASSERT_FALSE(img.rgba.empty()) << "ImageMagick draws its built-in image";
        const size_t bytes = size_t((img.width + 3) / 4) * ((img.height + 3) / 4) * 8;
        double previous = 0;
        std::string line;
        for (int i = 0; i < 4; ++i) {
            std::vector<uint8_t> blocks(bytes);
            ASSERT_TRUE(
                encode_bc1_image(img.width, img.height, img.rgba.data(), levels[i], blocks.data(), bytes, 0));
            const double p = astc_test::psnr_rgb(img.rgba, decode(img, blocks));
            line += " level " + std::to_string(levels[i]) + ": " + std::to_string(p).substr(0, 5) + " dB";
            EXPECT_GT(p, c.floor[i]) << "level " << levels[i];
            EXPECT_GE(p, previous) << "level " << levels[i] << " is not below the level before";
            previous = p;
        }
        std::printf("[ %s %ux%u ]%s\n", c.name, img.width, img.height, line.c_str());
    }
}

TEST(Bc1Encoder, ThreadsEdgesAndBadInput) {
    // Thread counts: one thread per 4096 blocks at most, never above 8 or the machine.
    struct Row {
        uint32_t w, h;
        int threads;
        unsigned hardware;
        int want;
    } rows[] = {{100, 100, 0, 12, 1},   {1024, 1024, 0, 12, 8},  {1024, 1024, 1, 12, 1},
                {1024, 1024, 3, 12, 3}, {1024, 1024, 20, 12, 8}, {1024, 1024, 0, 4, 4},
                {512, 512, 0, 12, 4},   {1024, 1024, 0, 0, 1}};
    for (const Row& r : rows)
        EXPECT_EQ(bc1_image_threads(r.w, r.h, r.threads, r.hardware), r.want)
            << r.w << " " << r.threads << " " << r.hardware;

    // The threads do not change the blocks.
    std::vector<uint8_t> img(1024 * 1024 * 4);
    for (size_t i = 0; i < img.size(); ++i)
        img[i] = uint8_t((i * 2654435761u) >> 13) & (i % 4 == 3 ? 0xFF : 0xF0);
    std::vector<uint8_t> one(256 * 256 * 8), many(256 * 256 * 8);
    ASSERT_TRUE(encode_bc1_image(1024, 1024, img.data(), 2, one.data(), one.size(), 1));
    ASSERT_TRUE(encode_bc1_image(1024, 1024, img.data(), 2, many.data(), many.size(), 0));
    EXPECT_EQ(one, many);

    // A 5x3 image: the second block repeats column 4 and the bottom row repeats row 2.
    std::vector<uint8_t> small(5 * 3 * 4, 0);
    for (int y = 0; y < 3; ++y)
        std::memset(&small[(y * 5 + 4) * 4], 200, 3);
    uint8_t two[16], texels[64];
    ASSERT_TRUE(encode_bc1_image(5, 3, small.data(), 10, two, sizeof two, 1));
    decode_bc1_block(two + 8, texels);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(texels[i * 4], 200, 4) << i;

    EXPECT_FALSE(encode_bc1_image(5, 3, small.data(), 0, two, 15, 1)) << "short output";
    EXPECT_FALSE(encode_bc1_image(0, 3, small.data(), 0, two, 16, 1));
    EXPECT_FALSE(encode_bc1_image(5, 3, nullptr, 0, two, 16, 1));
    EXPECT_FALSE(encode_bc1_image(5, 3, small.data(), 0, nullptr, 16, 1));
}

// Solid colours come back within the 565 steps; black can take the 3-colour black entry.
TEST(Bc1Encoder, SolidBlocksAndTheBlackEntry) {
    const uint8_t colours[][4] = {
        {0, 0, 0, 255}, {255, 255, 255, 255}, {12, 200, 99, 255}, {128, 129, 130, 255}};
    uint8_t block[8], texels[64];
    for (const auto& c : colours) {
        solid_bc1_block(c, block);
        decode_bc1_block(block, texels);
        for (int i = 0; i < 16; ++i)
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(texels[i * 4 + k], c[k], k == 1 ? 2 : 4);
    }
    // Half black, half one colour: exact with the 3-colour order's black entry.
    uint8_t half[64];
    for (int i = 0; i < 16; ++i) {
        const uint8_t v = i < 8 ? 0 : 255;
        half[i * 4] = v, half[i * 4 + 1] = 0, half[i * 4 + 2] = v, half[i * 4 + 3] = 255;
    }
    encode_bc1_block(half, 3, block);
    decode_bc1_block(block, texels);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(texels[i * 4], half[i * 4]) << i;
}
