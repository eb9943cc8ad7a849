// The CPU transcoder: ASTC decoding checked byte for byte against the astcenc program, the
// result codes, and our BC7 encoder's quality, opacity and edge handling (decoded by our own
// decoder here; astc_gpu_lavapipe_test checks that decoder against lavapipe's).
#include "astc_tool_support.h"
#include "gfx/nvn/textures/astc_contexts.h"
#include "gfx/nvn/textures/astc_transcode.h"
#include "gfx/nvn/textures/bc7_block.h"
#include "platform/process_counters.h"

#include <astcenc.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>

using namespace zelk::nvn;
using namespace astc_test;

namespace {

std::vector<uint8_t> decode_bc7_image(const std::vector<uint8_t>& blocks, uint32_t w, uint32_t h,
                                      bool* all_decoded) {
    std::vector<uint8_t> out(size_t(w) * h * 4);
    const uint32_t across = (w + 3) / 4;
    *all_decoded = true;
    for (uint32_t by = 0; by < (h + 3) / 4; ++by)
        for (uint32_t bx = 0; bx < across; ++bx) {
            uint8_t t[64];
            if (!bc7::decode_block(blocks.data() + (size_t(by) * across + bx) * 16, t)) *all_decoded = false;
            for (int i = 0; i < 16; ++i) {
                const uint32_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
                if (x < w && y < h) std::memcpy(&out[(size_t(y) * w + x) * 4], t + i * 4, 4);
            }
        }
    return out;
}

// An RGBA image with gradients, noise, flat patches and an alpha ramp on the right third.
std::vector<uint8_t> test_image(uint32_t w, uint32_t h, bool alpha) {
    std::vector<uint8_t> img(size_t(w) * h * 4);
    uint32_t s = 12345;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            s ^= s << 13, s ^= s >> 17, s ^= s << 5;
            uint8_t* p = &img[(size_t(y) * w + x) * 4];
            const bool flat = ((x / 6 + y / 5) & 4) != 0;
            p[0] = uint8_t(flat ? 200 - x : x * 3 + (s & 7));
            p[1] = uint8_t(flat ? y + 40 : 255 - y * 2);
            p[2] = uint8_t(100 + x + y);
            p[3] = alpha && x > w * 2 / 3 ? uint8_t(std::min<uint32_t>(255, (x - w * 2 / 3) * 9 + y)) : 255;
        }
    return img;
}

// Random blocks for an image, some of them valid.
std::vector<uint8_t> random_blocks(const AstcImageDesc& d) {
    const size_t blocks = size_t((d.width + d.block_width - 1) / d.block_width) *
                          ((d.height + d.block_height - 1) / d.block_height);
    std::vector<uint8_t> data(blocks * 16);
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = uint8_t((k * 2654435761u) >> 13);
    return data;
}

uint64_t resident() {
    zelk::platform::ProcessMemory m;
    return zelk::platform::read_process_memory(m) ? m.working_set : 0;
}

// The 14 ASTC block sizes.
constexpr uint32_t kBlockSizes[14][2] = {{4, 4}, {5, 4},  {5, 5},  {6, 5},  {6, 6},   {8, 5},   {8, 6},
                                         {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};

// The 28 kinds (block size index * 2 + sRGB) in an order of the seed's own.
std::vector<int> kinds_in_random_order(uint32_t seed) {
    std::vector<int> kinds(28);
    for (int i = 0; i < 28; ++i)
        kinds[i] = i;
    std::mt19937 random(seed);
    std::shuffle(kinds.begin(), kinds.end(), random);
    return kinds;
}

AstcImageDesc kind_image(int kind, uint32_t height) {
    const auto& b = kBlockSizes[kind / 2];
    return {kind % 2 ? uint32_t(kTfAstcSrgb) : uint32_t(kTfAstc), 4 * b[0], height, b[0], b[1]};
}

constexpr int kDecodingThreads = 8;
constexpr uint64_t kMiB = 1ull << 20;

} // namespace

// Every block size, both profiles, sizes that are not block multiples; 1, 4 and all threads.
TEST(AstcDecode, EqualsTheAstcencProgramAtEveryBlockSize) {
    const auto dir = scratch("decode");
    draw_images(dir, {"37x29", "70x131"});
    const char* kBlocks[] = {"4x4", "5x4",  "5x5",  "6x5",  "6x6",   "8x5",   "8x6",
                             "8x8", "10x5", "10x6", "10x8", "10x10", "12x10", "12x12"};
    int compared = 0;
    for (const char* size : {"37x29", "70x131"})
        for (const char* kind : {"opaque", "alpha"})
            for (const char* blocks : kBlocks)
                for (bool srgb : {false, true}) {
                    if (std::string(size) == "70x131" && std::string(blocks) != "6x6" &&
                        std::string(blocks) != "12x10")
                        continue;
                    const auto image = dir / (std::string(kind) + "_" + size + ".tga");
                    const auto astc = dir / "t.astc", ktx = dir / "t.ktx";
                    ASSERT_TRUE(astcenc_round(image, astc, ktx, blocks, srgb)) << blocks;
                    const AstcFile f = read_astc(astc);
                    uint32_t kw = 0, kh = 0;
                    const auto want = read_ktx_rgba8(ktx, &kw, &kh);
                    ASSERT_EQ(want.size(), size_t(f.width) * f.height * 4);
                    const AstcImageDesc d{srgb ? kTfAstcSrgb : kTfAstc, f.width, f.height, f.bw, f.bh};
                    for (int threads : {1, 4, 0}) {
                        std::vector<uint8_t> got(want.size(), 0);
                        ASSERT_EQ(astc_decode_cpu(&d, f.blocks.data(), f.blocks.size(), threads, got.data(),
                                                  nullptr),
                                  kTranscodeOk);
                        size_t first = 0;
                        while (first < got.size() && got[first] == want[first])
                            ++first;
                        ASSERT_TRUE(got == want)
                            << "byte " << first << ": " << int(got[first]) << " vs astcenc "
                            << int(want[first]) << " " << kind << " " << size << " " << blocks
                            << (srgb ? " sRGB" : "") << " threads " << threads;
                    }
                    ++compared;
                }
    EXPECT_EQ(compared, 14 * 2 * 2 + 2 * 2 * 2);
}

// Decoding every ASTC kind (14 block sizes, linear and sRGB) once, on every processor, leaves
// the process at most 64 MiB of decoder contexts (and a little slack) larger in RAM, and a
// second round decodes the same as the first.
TEST(AstcDecode, DecoderContextsStayWithinTheirBudget) {
    std::vector<std::vector<uint8_t>> first;
    const uint64_t before = resident();
    for (int round = 0; round < 2; ++round) {
        size_t i = 0;
        for (int kind = 0; kind < 28; ++kind) {
            // Tall enough for a chunk of rows per processor.
            const AstcImageDesc d = kind_image(kind, 1024);
            const std::vector<uint8_t> data = random_blocks(d);
            std::vector<uint8_t> rgba(size_t(d.width) * d.height * 4);
            ASSERT_EQ(astc_decode_cpu(&d, data.data(), data.size(), 0, rgba.data(), nullptr), kTranscodeOk);
            if (round == 0)
                first.push_back(std::move(rgba));
            else
                EXPECT_EQ(rgba, first[i]) << d.block_width << "x" << d.block_height;
            ++i;
        }
    }
    const uint64_t after = resident();
    ASSERT_GT(before, 0u);
    uint64_t images = 0; // the decoded images kept for the comparison
    for (const auto& image : first)
        images += image.size();
    EXPECT_LT(after - std::min(after, before), (64ull << 20) + images + (8ull << 20))
        << (after - before) / kMiB << " MiB more in RAM after decoding the 28 kinds twice";
}

// Eight threads decode the 28 kinds in orders of their own, as the texture preparation workers
// do, so that contexts are made while others decode and free theirs: the pool stays within its
// budget, and what the process holds more is what the pool counts.
TEST(AstcDecode, DecoderContextsStayWithinTheirBudgetWhenEightThreadsDecode) {
    const uint64_t before = resident();
    ASSERT_GT(before, 0u);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kDecodingThreads; ++t)
        threads.emplace_back([&, t] {
            for (int kind : kinds_in_random_order(uint32_t(t))) {
                const AstcImageDesc d = kind_image(kind, 64);
                const std::vector<uint8_t> data = random_blocks(d);
                std::vector<uint8_t> rgba(size_t(d.width) * d.height * 4);
                if (astc_decode_cpu(&d, data.data(), data.size(), 1, rgba.data(), nullptr) != kTranscodeOk)
                    ++failures;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    const AstcContextPool& pool = astc_context_pool();
    EXPECT_EQ(pool.busy_bytes(), 0u);
    EXPECT_LE(pool.idle_bytes(), 64ull << 20);
    const uint64_t after = resident();
    // What the process holds more is the pool's idle contexts (and the threads' few pages).
    EXPECT_LE(after - std::min(after, before), pool.idle_bytes() + 4 * kMiB)
        << (after - before) / kMiB << " MiB more in RAM after eight threads decoded the 28 kinds; the pool "
        << "counts " << pool.idle_bytes() / kMiB << " MiB of idle contexts";
}

// The pool counts a context by the RAM it fills, whatever other threads fill and free meanwhile:
// eight threads take, decode with and give back contexts of the 28 kinds in orders of their own;
// the RAM given back when the pool frees its idle contexts is what it counted for them.
TEST(AstcContextPool, CountsTheRamItsContextsFillWhileOtherThreadsDecodeAndFree) {
    constexpr uint64_t kBudget = 64ull << 20;
    auto pool = std::make_unique<AstcContextPool>(kBudget, std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kDecodingThreads; ++t)
        threads.emplace_back([&, t] {
            const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
            for (int kind : kinds_in_random_order(uint32_t(100 + t))) {
                const AstcImageDesc d = kind_image(kind, 64);
                const std::vector<uint8_t> data = random_blocks(d);
                std::vector<uint8_t> rgba(size_t(d.width) * d.height * 4);
                const AstcContextPool::Lease lease =
                    pool->take(d.format == kTfAstcSrgb, d.block_width, d.block_height);
                void* slice = rgba.data();
                astcenc_image image{d.width, d.height, 1, ASTCENC_TYPE_U8, &slice};
                if (!lease.context || astcenc_decompress_image(lease.context, data.data(), data.size(),
                                                               &image, &swizzle, 0) != ASTCENC_SUCCESS)
                    ++failures;
                pool->give(lease);
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(pool->busy_bytes(), 0u);
    const uint64_t counted = pool->idle_bytes();
    const size_t idle = pool->idle_count();
    EXPECT_LE(counted, kBudget);
    const uint64_t with_pool = resident();
    pool.reset();
    const uint64_t without = resident();
    ASSERT_GT(without, 0u);
    const uint64_t filled = with_pool - std::min(with_pool, without);
    // Within a little of the heap's own movement (the contexts' small records stay on it).
    EXPECT_LE(std::max(filled, counted) - std::min(filled, counted), 2 * kMiB)
        << idle << " idle contexts counted as " << counted / kMiB << " MiB filled " << filled / kMiB
        << " MiB";
}

// Kinds taken in turn, as a game's textures come (4x4, 6x6, 8x8 and 12x12, each RAM-hungrier
// than the last), on one thread and on every processor: after the first image of each kind every
// image takes the context its kind left in the pool.
TEST(AstcDecode, KindsInTurnReuseTheirContexts) {
    const AstcContextPool& pool = astc_context_pool();
    uint64_t made_by_the_first_round = 0;
    for (int round = 0; round < 4; ++round) {
        for (uint32_t b : {4u, 6u, 8u, 12u})
            for (int threads : {1, 0}) {
                const AstcImageDesc d{kTfAstc, 256, 256, b, b};
                const std::vector<uint8_t> data = random_blocks(d);
                std::vector<uint8_t> rgba(size_t(d.width) * d.height * 4);
                ASSERT_EQ(astc_decode_cpu(&d, data.data(), data.size(), threads, rgba.data(), nullptr),
                          kTranscodeOk);
            }
        if (round == 0) made_by_the_first_round = pool.made();
    }
    EXPECT_EQ(made_by_the_first_round, 4u);
    EXPECT_EQ(pool.made(), made_by_the_first_round) << "contexts made again for kinds in turn";
    EXPECT_EQ(pool.idle_count(), 4u);
}

TEST(AstcDecode, ResultCodes) {
    std::vector<uint8_t> data(size_t(3) * 2 * 16, 0), dst(64 * 64 * 4);
    struct Case {
        AstcImageDesc d;
        size_t size;
        int want;
    } cases[] = {
        {{kTfAstc, 10, 7, 4, 4}, 3 * 2 * 16, kTranscodeOk},
        {{kTfAstc, 10, 7, 4, 4}, 3 * 2 * 16 - 1, kTranscodeSizeMismatch},
        {{kTfAstc, 10, 7, 4, 4}, 3 * 2 * 16 + 1, kTranscodeSizeMismatch},
        {{kTfAstc, 10, 7, 3, 4}, 4 * 2 * 16, kTranscodeBadArguments},
        {{kTfAstc, 10, 7, 13, 4}, 1 * 2 * 16, kTranscodeBadArguments},
        {{0, 10, 7, 4, 4}, 3 * 2 * 16, kTranscodeBadArguments},
        {{17, 10, 7, 4, 4}, 3 * 2 * 16, kTranscodeBadArguments},
        {{kTfAstc, 0, 7, 4, 4}, 0, kTranscodeBadArguments},
        {{kTfAstc, 10, 0, 4, 4}, 0, kTranscodeBadArguments},
    };
    for (const Case& c : cases)
        EXPECT_EQ(astc_decode_cpu(&c.d, data.data(), c.size, 1, dst.data(), nullptr), c.want)
            << c.d.format << " " << c.d.width << "x" << c.d.height << " " << c.d.block_width << " size "
            << c.size;
    const AstcImageDesc ok{kTfAstc, 10, 7, 4, 4};
    EXPECT_EQ(astc_decode_cpu(nullptr, data.data(), 96, 1, dst.data(), nullptr), kTranscodeBadArguments);
    EXPECT_EQ(astc_decode_cpu(&ok, nullptr, 96, 1, dst.data(), nullptr), kTranscodeBadArguments);
    EXPECT_EQ(astc_decode_cpu(&ok, data.data(), 96, 1, nullptr, nullptr), kTranscodeBadArguments);

    // The transcode entry: zero sizes and unknown kinds, BC data copied through or refused.
    Bc7Options o;
    uint32_t kind = 0;
    const AstcImageDesc zero_astc{kTfAstc, 0, 4, 4, 4}, zero_bc{kTfBc1, 0, 4, 4, 4}, kind17{17, 4, 4, 4, 4};
    EXPECT_EQ(astc_transcode(&zero_astc, data.data(), 16, o, &kind, dst.data(), dst.size(), nullptr),
              kTranscodeBadArguments);
    EXPECT_EQ(astc_transcode(&zero_bc, data.data(), 8, o, &kind, dst.data(), dst.size(), nullptr),
              kTranscodeUnsupported);
    EXPECT_EQ(astc_transcode(&kind17, data.data(), 16, o, &kind, dst.data(), dst.size(), nullptr),
              kTranscodeUnsupported);
    std::vector<uint8_t> bc1(3 * 2 * 8);
    for (size_t i = 0; i < bc1.size(); ++i)
        bc1[i] = uint8_t(i * 7);
    const AstcImageDesc bc1_desc{kTfBc1, 10, 7, 4, 4};
    EXPECT_EQ(astc_transcode(&bc1_desc, bc1.data(), bc1.size(), o, &kind, dst.data(), dst.size(), nullptr),
              kTranscodeOk);
    EXPECT_EQ(kind, uint32_t(kTfBc1));
    EXPECT_EQ(std::memcmp(dst.data(), bc1.data(), bc1.size()), 0);
    EXPECT_EQ(
        astc_transcode(&bc1_desc, bc1.data(), bc1.size() - 1, o, &kind, dst.data(), dst.size(), nullptr),
        kTranscodeSizeMismatch);
    EXPECT_EQ(
        astc_transcode(&bc1_desc, bc1.data(), bc1.size(), o, &kind, dst.data(), bc1.size() - 1, nullptr),
        kTranscodeSizeMismatch);

    const char* texts[] = {"ok",
                           "bad arguments",
                           "buffer size does not match dimensions",
                           "unsupported format",
                           "astcdec-*-shared.dll not found",
                           "astcenc decode error",
                           "?"};
    for (int c = 0; c <= 6; ++c)
        EXPECT_STREQ(transcode_result_text(c), texts[c]);
}

// Quality per preset never falls as the preset rises; opaque blocks decode with alpha 255.
TEST(Bc7Encode, QualityRisesWithThePresetAndOpaqueStaysOpaque) {
    const uint32_t w = 61, h = 45;
    const auto img = test_image(w, h, true);
    const uint32_t blocks = ((w + 3) / 4) * ((h + 3) / 4);
    double last = 0;
    for (int level = 0; level < bc7::kPresetCount; ++level) {
        std::vector<uint8_t> out(blocks * 16);
        ASSERT_EQ(
            bc7_encode_cpu(w, h, img.data(), Bc7Options{level, 3, 0, 0}, out.data(), out.size(), nullptr),
            kTranscodeOk);
        bool decoded = false;
        const auto back = decode_bc7_image(out, w, h, &decoded);
        ASSERT_TRUE(decoded);
        const double q = psnr(img.data(), back.data(), size_t(w) * h, 4);
        EXPECT_GE(q + 1e-9, last) << "preset " << level;
        EXPECT_GT(q, 30.0) << "preset " << level; // noise and flat patches side by side
        last = q;
        // A block whose source texels are all opaque (edge repeats included) decodes opaque,
        // and never in a mode that can carry alpha unless its alpha was forced.
        for (uint32_t by = 0; by < (h + 3) / 4; ++by)
            for (uint32_t bx = 0; bx < (w + 3) / 4; ++bx) {
                bool opaque = true;
                for (int i = 0; i < 16; ++i) {
                    const uint32_t x = std::min(bx * 4 + i % 4, w - 1), y = std::min(by * 4 + i / 4, h - 1);
                    opaque = opaque && img[(size_t(y) * w + x) * 4 + 3] == 255;
                }
                if (!opaque) continue;
                const uint8_t* b = &out[(size_t(by) * ((w + 3) / 4) + bx) * 16];
                EXPECT_NE(bc7::block_mode(b), 6);
                EXPECT_NE(bc7::block_mode(b), 7);
                uint8_t t[64];
                ASSERT_TRUE(bc7::decode_block(b, t));
                for (int i = 0; i < 16; ++i)
                    ASSERT_EQ(t[i * 4 + 3], 255) << "preset " << level << " block " << bx << "," << by;
            }
    }
}

TEST(Bc7Encode, ThreadCountDoesNotChangeTheBlocks) {
    const uint32_t w = 300, h = 21;
    const auto img = test_image(w, h, true);
    std::vector<uint8_t> one(((w + 3) / 4) * ((h + 3) / 4) * 16), many(one.size());
    ASSERT_EQ(bc7_encode_cpu(w, h, img.data(), Bc7Options{2, 1, 0, 0}, one.data(), one.size(), nullptr),
              kTranscodeOk);
    ASSERT_EQ(bc7_encode_cpu(w, h, img.data(), Bc7Options{2, 0, 0, 0}, many.data(), many.size(), nullptr),
              kTranscodeOk);
    EXPECT_TRUE(one == many);
}

TEST(Bc7Encode, EdgeCases) {
    // 1x1: one block, its texels the repeated texel.
    const uint8_t px[4] = {10, 200, 77, 255};
    uint8_t block[16], t[64];
    ASSERT_EQ(bc7_encode_cpu(1, 1, px, Bc7Options{}, block, 16, nullptr), kTranscodeOk);
    ASSERT_TRUE(bc7::decode_block(block, t));
    for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(t[i * 4 + c], px[c], 2) << i;
    EXPECT_EQ(bc7_encode_cpu(1, 1, px, Bc7Options{}, block, 15, nullptr), kTranscodeSizeMismatch);
    EXPECT_EQ(bc7_encode_cpu(0, 1, px, Bc7Options{}, block, 16, nullptr), kTranscodeBadArguments);

    // 5x3: the missing texels repeat the last column and row.
    std::vector<uint8_t> img(5 * 3 * 4);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            uint8_t* p = &img[(y * 5 + x) * 4];
            p[0] = uint8_t(x * 60), p[1] = uint8_t(y * 120), p[2] = 30, p[3] = 255;
        }
    uint8_t two[32];
    ASSERT_EQ(bc7_encode_cpu(5, 3, img.data(), Bc7Options{6, 1, 0, 0}, two, 32, nullptr), kTranscodeOk);
    uint8_t right[64];
    ASSERT_TRUE(bc7::decode_block(two + 16, right));
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(right[i * 4 + 0], 240, 3) << i; // x = 4 repeated
        EXPECT_NEAR(right[i * 4 + 1], std::min(i / 4, 2) * 120, 3) << i;
    }

    // The solid block: alpha exact (255 stays opaque, 0 stays clear), colours within 1, the
    // colour's low bit taken from the alpha's.
    const uint8_t colours[][4] = {
        {0x81, 0x7F, 0x02, 0xFF}, {0x81, 0x7F, 0x02, 0x00}, {0, 255, 128, 0x80}, {255, 0, 1, 0x41}};
    for (const auto& colour : colours) {
        solid_bc7_block(colour, block);
        EXPECT_EQ(bc7::block_mode(block), 6);
        ASSERT_TRUE(bc7::decode_block(block, t));
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(t[i * 4 + 3], colour[3]);
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(t[i * 4 + c], (colour[c] & 0xFE) | (colour[3] & 1)) << c;
        }
    }
}

// An opaque block that came out in a mode with alpha gets alpha 255 back, rotations included.
TEST(Bc7Encode, OpaqueFixUpsForceAlpha) {
    uint8_t t[64];
    // Mode 6 with alpha endpoints 0: forced to 255.
    uint8_t m6[16] = {0x40};
    bc7::force_opaque(m6);
    ASSERT_TRUE(bc7::decode_block(m6, t));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(t[i * 4 + 3], 255);
    // Mode 5 and mode 4 with each rotation.
    for (int mode : {4, 5})
        for (int rotation = 0; rotation < 4; ++rotation) {
            uint8_t b[16] = {};
            b[0] = uint8_t(1u << mode | rotation << (mode + 1));
            for (int i = 8; i < 16; ++i)
                b[i] = uint8_t(0x5A ^ i * 13); // some indices
            bc7::force_opaque(b);
            ASSERT_TRUE(bc7::decode_block(b, t));
            for (int i = 0; i < 16; ++i)
                EXPECT_EQ(t[i * 4 + 3], 255) << "mode " << mode << " rotation " << rotation;
        }
    // Modes without alpha are left alone.
    uint8_t m1[16] = {0x02, 0x11, 0x22};
    uint8_t copy[16];
    std::memcpy(copy, m1, 16);
    bc7::force_opaque(m1);
    EXPECT_EQ(std::memcmp(m1, copy, 16), 0);
}

// ASTC to BC7 through the entry: the result stays near astcenc's own decode.
TEST(AstcTranscode, Bc7NearTheAstcencDecode) {
    const auto dir = scratch("transcode");
    draw_images(dir, {"64x48"});
    for (const char* kind : {"opaque", "alpha"})
        for (bool srgb : {false, true}) {
            const auto astc = dir / "t.astc", ktx = dir / "t.ktx";
            ASSERT_TRUE(astcenc_round(dir / (std::string(kind) + "_64x48.tga"), astc, ktx, "6x6", srgb));
            const AstcFile f = read_astc(astc);
            const auto ref = read_ktx_rgba8(ktx);
            const AstcImageDesc d{srgb ? kTfAstcSrgb : kTfAstc, f.width, f.height, f.bw, f.bh};
            std::vector<uint8_t> bc7(16 * 12 * 16);
            uint32_t out_kind = 0;
            TranscodeTimes times;
            ASSERT_EQ(astc_transcode(&d, f.blocks.data(), f.blocks.size(), Bc7Options{1, 2, 0, 0}, &out_kind,
                                     bc7.data(), bc7.size(), &times),
                      kTranscodeOk);
            EXPECT_EQ(out_kind, srgb ? 16u : 15u);
            EXPECT_STREQ(times.decoder, "sse2");
            bool decoded = false;
            const auto back = decode_bc7_image(bc7, f.width, f.height, &decoded);
            ASSERT_TRUE(decoded);
            EXPECT_GT(psnr(ref.data(), back.data(), size_t(f.width) * f.height, 4), 40.0) << kind;
        }
}
