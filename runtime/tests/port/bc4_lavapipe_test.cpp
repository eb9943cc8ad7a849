// Lavapipe's BC4 sampling as the outside reference for our BC4 decoder and encoder: blocks
// (random ones of both palette kinds, and our encoder's blocks of an image) are uploaded into a
// VK_FORMAT_BC4_UNORM_BLOCK image and read texel by texel by a compute shader that
// glslangValidator built, with the validation layer and synchronization validation on.
#include "port/prompt_font.h"
#include "support/gpu_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

namespace {

std::vector<uint32_t> fetch_shader() {
    std::ifstream in(BC4_FETCH_SPV, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> words(bytes.size() / 4);
    if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

TEST(Bc4Lavapipe, OurDecoderAndOurEncodersBlocksAgreeWithLavapipeWithinOne) {
    std::string why;
    auto gpu = qorn_test::GpuHarness::open(&why);
    ASSERT_TRUE(gpu) << why;
    constexpr uint32_t W = 64, H = 64;
    std::mt19937 rng(59);
    // The top half: random blocks, a0 > a1 and a0 <= a1 alternating (equal ends among them).
    std::vector<uint8_t> blocks;
    for (uint32_t i = 0; i < (W / 4) * (H / 8); ++i) {
        uint8_t b[8];
        for (auto& x : b)
            x = uint8_t(rng());
        if ((b[0] > b[1]) != (i % 2 == 0)) std::swap(b[0], b[1]);
        if (i % 16 == 5) b[1] = b[0];
        blocks.insert(blocks.end(), b, b + 8);
    }
    // The bottom half: our encoder's blocks of a glyph-like image (ramps, edges and noise).
    std::vector<uint8_t> image(size_t(W) * (H / 2));
    for (uint32_t y = 0; y < H / 2; ++y)
        for (uint32_t x = 0; x < W; ++x)
            image[y * W + x] = uint8_t(x < 16   ? x * 16
                                       : x < 32 ? ((x / 3 + y) % 2) * 255
                                                : std::min<uint32_t>(255, y * 8 + rng() % 24));
    const std::vector<uint8_t> encoded = zelk::port::encode_bc4(image.data(), W, H / 2);
    blocks.insert(blocks.end(), encoded.begin(), encoded.end());
    ASSERT_EQ(blocks.size(), size_t(W / 4) * (H / 4) * 8);

    qorn_test::GpuDispatch job;
    job.shader = fetch_shader();
    ASSERT_FALSE(job.shader.empty());
    qorn_test::GpuBinding sheet;
    sheet.binding = 0;
    sheet.type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    sheet.image.format = VK_FORMAT_BC4_UNORM_BLOCK;
    sheet.image.width = W;
    sheet.image.height = H;
    sheet.image.texels = blocks;
    qorn_test::GpuBinding out;
    out.binding = 1;
    out.data.assign(size_t(W) * H * 4, 0xFF);
    job.bindings = {sheet, out};
    job.groups[0] = W / 8;
    job.groups[1] = H / 8;
    ASSERT_TRUE(gpu->dispatch(job, &why)) << why;
    EXPECT_EQ(gpu->messages(), 0u) << gpu->first_message();

    std::vector<uint32_t> lavapipe(size_t(W) * H);
    std::memcpy(lavapipe.data(), job.bindings[1].data.data(), lavapipe.size() * 4);
    const std::vector<uint8_t> ours = zelk::port::decode_bc4(blocks.data(), W, H);
    int worst = 0, at = -1;
    for (size_t i = 0; i < ours.size(); ++i) {
        const int d = std::abs(int(lavapipe[i]) - int(ours[i]));
        if (d > worst) worst = d, at = int(i);
    }
    EXPECT_LE(worst, 1) << "texel " << at % W << "," << at / W << ": lavapipe "
                        << (at >= 0 ? lavapipe[size_t(at)] : 0) << ", ours "
                        << (at >= 0 ? int(ours[size_t(at)]) : 0);
    // And the encoder keeps the image within one palette step of what it was given.
    int encode_worst = 0;
    for (uint32_t i = 0; i < W * (H / 2); ++i)
        encode_worst = std::max(encode_worst, std::abs(int(lavapipe[W * (H / 2) + i]) - int(image[i])));
    EXPECT_LE(encode_worst, 19);
}

} // namespace
