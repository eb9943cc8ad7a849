// Lavapipe's BC7 and BC1 sampling as the outside reference: blocks are uploaded into a BC
// image, blitted (nearest) into an RGBA8 image and read back, under the validation layer.
// Our check decoders must equal lavapipe's decode (BC7 byte for byte over random blocks of
// every mode they take, so every partition and anchor; BC1 within 1), and our encoder's
// blocks, as lavapipe decodes them, must not lose quality as the preset rises.
#include "astc_tool_support.h"
#include "gfx/nvn/textures/astc_gpu_pipelines.h"
#include "gfx/nvn/textures/astc_probe.h"
#include "gfx/nvn/textures/astc_self_test.h"
#include "gfx/nvn/textures/astc_transcode.h"
#include "gfx/nvn/textures/bc1_encoder.h"
#include "gfx/nvn/textures/bc7_block.h"
#include "gfx/support/gpu_support.h"
#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_device_extras.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_memory.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>

using namespace zelk;
using namespace zelk::nvn;

namespace {

void barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
             VkPipelineStageFlags2 src_stage, VkAccessFlags2 src, VkPipelineStageFlags2 dst_stage,
             VkAccessFlags2 dst) {
    auto b = gfx::vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
    b.srcStageMask = src_stage;
    b.srcAccessMask = src;
    b.dstStageMask = dst_stage;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    auto dep = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    gfx::vk_entry_points.vkCmdPipelineBarrier2(cmd, &dep);
}

class Lavapipe : public ::testing::Test {
  protected:
    std::unique_ptr<gfx::Device> device;
    void SetUp() override {
        device = vktest::make_device();
        ASSERT_TRUE(device);
    }
    void TearDown() override {
        if (!device) return;
        const gfx::ValidationStats v = gfx::validation_stats(*device);
        EXPECT_EQ(v.errors + v.warnings, 0u) << v.first_error;
        vktest::release(device);
    }

    // Lavapipe's RGBA8 decode of w x h texels of blocks in the given BC format.
    std::vector<uint8_t> decode(VkFormat format, const std::vector<uint8_t>& blocks, uint32_t w, uint32_t h) {
        gfx::Device& d = *device;
        gfx::Buffer up, down;
        EXPECT_EQ(gfx::alloc_buffer(d, blocks.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, gfx::BUFFER_UPLOAD,
                                    up, "test bc in"),
                  0);
        EXPECT_EQ(gfx::alloc_buffer(d, uint64_t(w) * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                    gfx::BUFFER_READBACK, down, "test rgba out"),
                  0);
        std::memcpy(up.mapped, blocks.data(), blocks.size());
        gfx::flush_buffer(d, up);
        gfx::ImageDesc bd;
        bd.format = format;
        bd.width = w;
        bd.height = h;
        bd.usage =
            VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        bd.name = "test bc";
        gfx::ImageDesc rd = bd;
        rd.format = VK_FORMAT_R8G8B8A8_UNORM;
        rd.name = "test rgba";
        gfx::Image bc, rgba;
        std::string err;
        EXPECT_EQ(gfx::alloc_image(d, bd, bc, &err), 0) << err;
        EXPECT_EQ(gfx::alloc_image(d, rd, rgba, &err), 0) << err;
        const bool ok = gfx::submit_once(d, [&](VkCommandBuffer cmd) {
            auto& vk = gfx::vk_entry_points;
            barrier(cmd, bc.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                    VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COPY_BIT,
                    VK_ACCESS_2_TRANSFER_WRITE_BIT);
            barrier(cmd, rgba.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                    VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_BLIT_BIT,
                    VK_ACCESS_2_TRANSFER_WRITE_BIT);
            VkBufferImageCopy c{};
            c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            c.imageExtent = {w, h, 1};
            vk.vkCmdCopyBufferToImage(cmd, up.buffer, bc.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
            barrier(cmd, bc.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                    VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_BLIT_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
            VkImageBlit blit{};
            blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            blit.srcOffsets[1] = blit.dstOffsets[1] = {int32_t(w), int32_t(h), 1};
            vk.vkCmdBlitImage(cmd, bc.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rgba.image,
                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
            barrier(cmd, rgba.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                    VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_BLIT_BIT,
                    VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                    VK_ACCESS_2_TRANSFER_READ_BIT);
            vk.vkCmdCopyImageToBuffer(cmd, rgba.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, down.buffer, 1,
                                      &c);
            auto mb = gfx::vk_struct<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
            mb.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
            mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
            mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
            mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
            auto dep = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
            dep.memoryBarrierCount = 1;
            dep.pMemoryBarriers = &mb;
            vk.vkCmdPipelineBarrier2(cmd, &dep);
        });
        EXPECT_TRUE(ok);
        gfx::invalidate_buffer(d, down);
        const auto* p = static_cast<const uint8_t*>(down.mapped);
        std::vector<uint8_t> out(p, p + size_t(w) * h * 4);
        gfx::free_image(d, bc);
        gfx::free_image(d, rgba);
        gfx::free_buffer(d, up);
        gfx::free_buffer(d, down);
        return out;
    }
};

// Our decode of an image of blocks, laid out like lavapipe's read-back.
template <typename Decode>
std::vector<uint8_t> our_decode(const std::vector<uint8_t>& blocks, uint32_t w, uint32_t h,
                                size_t block_bytes, Decode&& dec) {
    std::vector<uint8_t> out(size_t(w) * h * 4);
    const uint32_t across = w / 4;
    for (uint32_t by = 0; by < h / 4; ++by)
        for (uint32_t bx = 0; bx < across; ++bx) {
            uint8_t t[64];
            dec(&blocks[(size_t(by) * across + bx) * block_bytes], t);
            for (int i = 0; i < 16; ++i)
                std::memcpy(&out[((by * 4 + i / 4) * size_t(w) + bx * 4 + i % 4) * 4], t + i * 4, 4);
        }
    return out;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        b = uint8_t(seed);
    }
    return v;
}

} // namespace

TEST_F(Lavapipe, Bc7CheckDecoderEqualsLavapipeForEveryModeItTakes) {
    const uint32_t w = 128, h = 128; // 1024 blocks
    for (int mode : {1, 3, 4, 5, 6, 7}) {
        auto blocks = random_bytes(1024 * 16, 977u * uint32_t(mode + 1));
        for (size_t b = 0; b < 1024; ++b) {
            blocks[b * 16] = uint8_t((blocks[b * 16] & ~((2u << mode) - 1)) | (1u << mode));
            if (mode == 1 || mode == 3 || mode == 7) { // walk every partition
                const int first = mode + 1;
                for (int bit = 0; bit < 6; ++bit) {
                    const int pos = first + bit;
                    const uint8_t mask = uint8_t(1u << (pos & 7));
                    if (((b % 64) >> bit) & 1)
                        blocks[b * 16 + pos / 8] |= mask;
                    else
                        blocks[b * 16 + pos / 8] &= uint8_t(~mask);
                }
            }
        }
        const auto gpu = decode(VK_FORMAT_BC7_UNORM_BLOCK, blocks, w, h);
        const auto ours = our_decode(
            blocks, w, h, 16, [](const uint8_t* b, uint8_t* t) { ASSERT_TRUE(bc7::decode_block(b, t)); });
        size_t first = 0;
        while (first < ours.size() && ours[first] == gpu[first])
            ++first;
        EXPECT_EQ(first, ours.size())
            << "mode " << mode << ": texel " << first / 4 << " channel " << first % 4;
    }
    // Modes 0 and 2, and a block without a mode bit, are refused.
    uint8_t t[64];
    for (uint8_t first : {0x01, 0x04, 0x00}) {
        uint8_t b[16] = {first};
        EXPECT_FALSE(bc7::decode_block(b, t));
    }
}

TEST_F(Lavapipe, Bc1CheckDecoderWithinOneOfLavapipe) {
    const uint32_t w = 64, h = 64;
    auto blocks = random_bytes(256 * 8, 4242);
    for (size_t b = 0; b < 256; b += 2)
        std::swap(blocks[b * 8], blocks[b * 8 + 2]); // both orders of the end points
    const auto gpu = decode(VK_FORMAT_BC1_RGB_UNORM_BLOCK, blocks, w, h);
    const auto ours =
        our_decode(blocks, w, h, 8, [](const uint8_t* b, uint8_t* t) { bc7::decode_bc1_block(b, t); });
    int largest = 0;
    for (size_t i = 0; i < ours.size(); ++i)
        largest = std::max(largest, std::abs(int(ours[i]) - int(gpu[i])));
    EXPECT_LE(largest, 1);
}

// Our BC1 encoder's blocks of ImageMagick's built-in images, as lavapipe samples them: above
// the encoder's floors at levels 0, 5, 10 and 18, and not falling as the level rises.
TEST_F(Lavapipe, OurBc1BlocksDecodeOnTheGpuAboveTheirFloors) {
    const auto dir = astc_test::scratch("bc1_lavapipe");
    for (const astc_test::Bc1Floor& c : astc_test::kBc1Floors) {
        SCOPED_TRACE(c.name);
        const astc_test::Image img = astc_test::magick(c.name, dir);
        ASSERT_FALSE(img.rgba.empty()) << "ImageMagick draws its built-in image";
        const size_t bytes = size_t((img.width + 3) / 4) * ((img.height + 3) / 4) * 8;
        double previous = 0;
        for (int i = 0; i < 4; ++i) {
            std::vector<uint8_t> blocks(bytes);
            ASSERT_TRUE(encode_bc1_image(img.width, img.height, img.rgba.data(), astc_test::kBc1Levels[i],
                                         blocks.data(), bytes, 0));
            const double p = astc_test::psnr_rgb(
                img.rgba, decode(VK_FORMAT_BC1_RGB_UNORM_BLOCK, blocks, img.width, img.height));
            EXPECT_GT(p, c.floor[i]) << "level " << astc_test::kBc1Levels[i];
            EXPECT_GE(p, previous - 0.01) << "level " << astc_test::kBc1Levels[i];
            previous = p;
        }
    }
}

TEST_F(Lavapipe, OurBc7BlocksDecodeOnTheGpuAndKeepQualityAcrossPresets) {
    // The self-test's synthetic image (gradients, noise, flat patches, an alpha ramp), 128 x 64.
    const auto src = self_test_image();
    std::vector<uint8_t> img(128 * 64 * 4);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 128; ++x)
            std::memcpy(&img[(y * 128 + x) * 4], &src[(std::min(y, 61u) * 126 + std::min(x, 125u)) * 4], 4);
    double last = 0;
    std::set<int> modes;
    for (int level = 0; level < bc7::kPresetCount; ++level) {
        std::vector<uint8_t> blocks(32 * 16 * 16);
        ASSERT_EQ(bc7_encode_cpu(128, 64, img.data(), Bc7Options{level, 0, 0, 0}, blocks.data(),
                                 blocks.size(), nullptr),
                  kTranscodeOk);
        for (size_t b = 0; b < 512; ++b)
            modes.insert(bc7::block_mode(&blocks[b * 16]));
        const auto gpu = decode(VK_FORMAT_BC7_UNORM_BLOCK, blocks, 128, 64);
        double sse = 0;
        for (size_t i = 0; i < img.size(); ++i)
            sse += (double(img[i]) - gpu[i]) * (double(img[i]) - gpu[i]);
        const double db = 10 * std::log10(255.0 * 255.0 * double(img.size()) / sse);
        EXPECT_GE(db + 1e-9, last) << "preset " << level;
        EXPECT_GE(db, 40.0) << "preset " << level << " (the self-test's floor)";
        std::printf("preset %d: %.2f dB against the source, as lavapipe decodes it\n", level, db);
        last = db;
        for (size_t t = 0; t < img.size() / 4; ++t)
            if (img[t * 4 + 3] == 255) {
                const uint32_t x = uint32_t(t % 128), y = uint32_t(t / 128);
                // Every texel of an all-opaque block decodes opaque.
                bool block_opaque = true;
                for (int i = 0; i < 16; ++i)
                    block_opaque =
                        block_opaque && img[(((y & ~3u) + i / 4) * 128 + (x & ~3u) + i % 4) * 4 + 3] == 255;
                if (block_opaque) {
                    ASSERT_EQ(gpu[t * 4 + 3], 255) << "preset " << level << " texel " << x << "," << y;
                }
            }
    }
    EXPECT_EQ(modes.count(6), 1u);
    EXPECT_EQ(modes.count(1) + modes.count(3) + modes.count(5), 3u) << "the opaque modes";
}

// ---- The GPU transcoder's pipelines on lavapipe ----------------------------------------------

namespace {

struct BlockSize {
    uint32_t w, h;
};
const BlockSize kAllBlockSizes[] = {{4, 4}, {5, 4},  {5, 5},  {6, 5},  {6, 6},   {8, 5},   {8, 6},
                                    {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};

class GpuTranscoder : public Lavapipe {
  protected:
    std::unique_ptr<AstcGpuPipelines> pipes;
    void SetUp() override {
        Lavapipe::SetUp();
        if (!device) return;
        pipes = std::make_unique<AstcGpuPipelines>(*device);
        std::string error;
        ASSERT_TRUE(pipes->build_pipelines(&error)) << error;
    }
    void TearDown() override {
        pipes.reset();
        Lavapipe::TearDown();
    }
    // PSNR of the BC blocks as lavapipe decodes them against RGBA8 texels of w x h (RGB for BC1).
    double bc_psnr(VkFormat format, const std::vector<uint8_t>& blocks, const std::vector<uint8_t>& rgba,
                   uint32_t w, uint32_t h) {
        const uint32_t pw = (w + 3) / 4 * 4, ph = (h + 3) / 4 * 4;
        const auto decoded = decode(format, blocks, pw, ph);
        std::vector<uint8_t> cut(size_t(w) * h * 4);
        for (uint32_t y = 0; y < h; ++y)
            std::memcpy(&cut[size_t(y) * w * 4], &decoded[size_t(y) * pw * 4], size_t(w) * 4);
        return astc_test::psnr(cut.data(), rgba.data(), size_t(w) * h,
                               format == VK_FORMAT_BC7_UNORM_BLOCK ? 4 : 3);
    }
};

// BC7 blocks of w x h (multiples of 4) as Python's imaging library decodes them from a DDS
// file: RGBA8, row after row (empty when it could not).
std::vector<uint8_t> pillow_bc7_decode(const std::vector<uint8_t>& blocks, uint32_t w, uint32_t h) {
    const auto dir = astc_test::scratch("pillow_bc7");
    uint32_t header[32 + 5] = {};
    header[0] = 0x20534444; // "DDS "
    header[1] = 124;
    header[2] = 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000; // caps, height, width, pixel format, linear size
    header[3] = h;
    header[4] = w;
    header[5] = uint32_t(blocks.size());
    header[19] = 32;         // the pixel format's size
    header[20] = 0x4;        // a four-character code
    header[21] = 0x30315844; // "DX10"
    header[27] = 0x1000;     // a texture
    header[32] = 98;         // BC7, unsigned normalized
    header[33] = 3;          // 2D
    header[35] = 1;          // one array element
    {
        std::ofstream f(dir / "blocks.dds", std::ios::binary);
        f.write(reinterpret_cast<const char*>(header), sizeof header);
        f.write(reinterpret_cast<const char*>(blocks.data()), std::streamsize(blocks.size()));
    }
    qorn_test::run("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                   "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" '" +
                   (dir / "blocks.dds").string() + "' '" + (dir / "texels.raw").string() + "' 2>&1");
    std::vector<uint8_t> texels = astc_test::read_bytes(dir / "texels.raw");
    std::filesystem::remove_all(dir);
    return texels.size() == size_t(w) * h * 4 ? texels : std::vector<uint8_t>{};
}

struct Difference {
    size_t differ = 0;
    int largest = 0;
};
Difference compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    Difference d;
    if (a.size() != b.size()) return {a.size() + b.size(), 255};
    for (size_t i = 0; i < a.size(); ++i) {
        const int diff = std::abs(int(a[i]) - int(b[i]));
        d.differ += diff != 0;
        d.largest = std::max(d.largest, diff);
    }
    return d;
}

} // namespace

TEST_F(GpuTranscoder, SelfTestPassesAndLogsALinePerCheck) {
    const auto log = vktest::open_test_log();
    std::string error;
    EXPECT_TRUE(astc_gpu_self_test(*pipes, &error)) << error;
    const std::string text = vktest::log_text(log);
    EXPECT_EQ(vktest::count_of(text, "self-test: ASTC "), 6u) << text;
    EXPECT_EQ(vktest::count_of(text, " encode of a 126x62 image: "), 2u) << text;
}

// The self-test's back end is a device of its own: with its queue held (a submission that waits
// for a semaphore the test signals later), a transcode on the game's device still completes, and
// once the hold is let go the self-test passes there. On one queue the transcode would wait behind
// the hold, as the game's submissions waited behind the test's runs and first-dispatch compiles.
TEST_F(GpuTranscoder, SelfTestRunsOnADeviceWhoseQueueTheGameDoesNotWaitBehind) {
    std::string why;
    std::unique_ptr<AstcGpuBackend> own = pipes->self_test_backend(&why);
    ASSERT_TRUE(own) << why;
    gfx::Device& aside = static_cast<AstcGpuPipelines&>(*own).device();
    auto& vk = gfx::vk_entry_points;
    auto type = gfx::vk_struct<VkSemaphoreTypeCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO);
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    auto sci = gfx::vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type);
    VkSemaphore hold = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateSemaphore(aside.device, &sci, nullptr, &hold), VK_SUCCESS);
    auto wait = gfx::vk_struct<VkSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO);
    wait.semaphore = hold;
    wait.value = 1;
    wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    auto held = gfx::vk_struct<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
    held.waitSemaphoreInfoCount = 1;
    held.pWaitSemaphoreInfos = &wait;
    ASSERT_EQ(vk.vkQueueSubmit2(aside.queue, 1, &held, VK_NULL_HANDLE), VK_SUCCESS);

    const auto image = self_test_image();
    AstcGpuBackend::SyncResult out;
    auto transcode = std::async(std::launch::async, [&] {
        return pipes->run_sync(nullptr, image.data(), 126, 62, 4, 4, false, 2, out);
    });
    // Long past anything the transcode takes: one still running then waits behind the hold,
    // which the test reports instead of hanging.
    const bool finished = transcode.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    auto signal = gfx::vk_struct<VkSemaphoreSignalInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO);
    signal.semaphore = hold;
    signal.value = 1;
    ASSERT_EQ(vk.vkSignalSemaphore(aside.device, &signal), VK_SUCCESS);
    EXPECT_TRUE(finished) << "the transcode on the game's device waited behind the self-test's queue";
    EXPECT_TRUE(transcode.get());
    EXPECT_EQ(out.blocks.size(), 32u * 16 * 8);
    std::string error;
    EXPECT_TRUE(astc_gpu_self_test(*own, &error)) << error;
    vk.vkQueueWaitIdle(aside.queue);
    vk.vkDestroySemaphore(aside.device, hold, nullptr);
}

// On the real back end too one decoded byte off by 2 fails the first check with its text (the
// GPU's decode equals the CPU decoder's, so that byte is the only difference); off by 1 passes.
TEST_F(GpuTranscoder, SelfTestFailsOnOneDecodedByteOffByTwo) {
    struct Unskew {
        AstcGpuPipelines* p;
        ~Unskew() { p->skew_decodes_for_tests(0); }
    } unskew{pipes.get()};
    std::string error;
    pipes->skew_decodes_for_tests(1);
    EXPECT_TRUE(astc_gpu_self_test(*pipes, &error)) << error;
    pipes->skew_decodes_for_tests(2);
    EXPECT_FALSE(astc_gpu_self_test(*pipes, &error));
    EXPECT_EQ(error.rfind("the 8x8 decode differs from the CPU decoder in 1 of ", 0), 0u) << error;
    EXPECT_NE(error.find(" bytes (largest difference 2) over "), std::string::npos) << error;
    EXPECT_EQ(error.substr(error.size() - 7), " blocks") << error;
}

// The decode of astcenc's own blocks at every block size, linear and sRGB, at a size that is no
// multiple of any block: within one code value of `astcenc -dl` / `-ds`.
TEST_F(GpuTranscoder, DecodeWithinOneOfAstcencAtEveryBlockSize) {
    const auto dir = astc_test::scratch("gpu_decode");
    astc_test::draw_images(dir, {"45x37"});
    for (const char* image : {"opaque_45x37", "alpha_45x37"})
        for (const BlockSize& b : kAllBlockSizes)
            for (bool srgb : {false, true}) {
                const std::string tag = std::string(image) + "_" + std::to_string(b.w) + "x" +
                                        std::to_string(b.h) + (srgb ? "_s" : "_l");
                const std::string blocks = std::to_string(b.w) + "x" + std::to_string(b.h);
                ASSERT_TRUE(astc_test::astcenc_round(dir / (std::string(image) + ".tga"),
                                                     dir / (tag + ".astc"), dir / (tag + ".ktx"), blocks,
                                                     srgb));
                const auto astc = astc_test::read_astc(dir / (tag + ".astc"));
                const auto want = astc_test::read_ktx_rgba8(dir / (tag + ".ktx"));
                AstcGpuBackend::SyncResult out;
                ASSERT_TRUE(pipes->run_sync(astc.blocks.data(), nullptr, 45, 37, b.w, b.h, srgb, 0, out))
                    << tag;
                const Difference d = compare(out.rgba, want);
                EXPECT_LE(d.largest, 1) << tag << ": " << d.differ << " bytes differ";
            }
}

// Our GPU encoders' blocks as lavapipe samples them, against the image they were given.
TEST_F(GpuTranscoder, EncodersDecodeOnLavapipeAboveTheirFloors) {
    const auto src = self_test_image(); // 126 x 62: partial blocks on both edges, noise, alpha
    AstcGpuBackend::SyncResult bc7, bc1;
    ASSERT_TRUE(pipes->run_sync(nullptr, src.data(), 126, 62, 4, 4, false, 1, bc7));
    ASSERT_TRUE(pipes->run_sync(nullptr, src.data(), 126, 62, 4, 4, false, 2, bc1));
    ASSERT_EQ(bc7.blocks.size(), 32u * 16 * 16);
    ASSERT_EQ(bc1.blocks.size(), 32u * 16 * 8);
    const double bc7_db = bc_psnr(VK_FORMAT_BC7_UNORM_BLOCK, bc7.blocks, src, 126, 62);
    const double bc1_db = bc_psnr(VK_FORMAT_BC1_RGB_UNORM_BLOCK, bc1.blocks, src, 126, 62);
    std::printf("GPU BC7 %.2f dB, BC1 %.2f dB against the source, as lavapipe decodes them\n", bc7_db,
                bc1_db);
    EXPECT_GE(bc7_db, 40.0);
    EXPECT_GE(bc1_db, 30.0);
    // Opaque source blocks decode opaque; the check decoder reads every block as lavapipe and
    // Python's imaging library do.
    const auto ours = our_decode(bc7.blocks, 128, 64, 16,
                                 [](const uint8_t* b, uint8_t* t) { ASSERT_TRUE(bc7::decode_block(b, t)); });
    EXPECT_EQ(ours, decode(VK_FORMAT_BC7_UNORM_BLOCK, bc7.blocks, 128, 64));
    EXPECT_EQ(ours, pillow_bc7_decode(bc7.blocks, 128, 64));
    // Opaque blocks stay in mode 6; blocks with alpha take modes 4 and 5 where they fit better.
    std::map<int, int> modes[2]; // opaque half, alpha half
    for (uint32_t b = 0; b < 32 * 16; ++b) {
        const int mode = __builtin_ctz(bc7.blocks[b * 16] | 0x100u);
        ++modes[b % 32 >= 16][mode];
    }
    std::printf("blocks with alpha: %d in mode 4, %d in mode 5, %d in mode 6\n", modes[1][4], modes[1][5],
                modes[1][6]);
    EXPECT_EQ(modes[0], (std::map<int, int>{{6, 16 * 16}}));
    EXPECT_GT(modes[1][4] + modes[1][5], 0);
    EXPECT_EQ(modes[1][4] + modes[1][5] + modes[1][6], 16 * 16);
    for (uint32_t by = 0; by < 16; ++by)
        for (uint32_t bx = 0; bx < 16; ++bx) // the left half of the image is opaque
            for (int i = 0; i < 16; ++i)
                ASSERT_EQ(ours[((by * 4 + i / 4) * 128 + bx * 4 + i % 4) * 4 + 3], 255) << bx << "," << by;
}

// On an image with alpha, the CPU encoder's best preset is at least as good as the GPU's BC7
// shader (modes 4, 5 and 6 with rotation), both as lavapipe decodes them; blocks with alpha take
// the modes with separate alpha, rotated, there.
TEST_F(GpuTranscoder, CpuBestPresetIsAtLeastTheShaderOnAlpha) {
    const auto src = self_test_image(); // 126 x 62, its right half with alpha
    AstcGpuBackend::SyncResult gpu;
    ASSERT_TRUE(pipes->run_sync(nullptr, src.data(), 126, 62, 4, 4, false, 1, gpu));
    std::vector<uint8_t> cpu(32 * 16 * 16);
    ASSERT_EQ(bc7_encode_cpu(126, 62, src.data(), Bc7Options{bc7::kPresetCount - 1, 0, 0, 0}, cpu.data(),
                             cpu.size(), nullptr),
              kTranscodeOk);
    const double gpu_db = bc_psnr(VK_FORMAT_BC7_UNORM_BLOCK, gpu.blocks, src, 126, 62);
    const double cpu_db = bc_psnr(VK_FORMAT_BC7_UNORM_BLOCK, cpu, src, 126, 62);
    std::printf("BC7 with alpha: CPU best preset %.2f dB, GPU shader %.2f dB, as lavapipe decodes them\n",
                cpu_db, gpu_db);
    EXPECT_GE(cpu_db, gpu_db);
    std::map<int, int> modes;
    int rotated = 0;
    for (uint32_t b = 0; b < 32 * 16; ++b) {
        if (b % 32 < 16) continue; // the opaque half
        const int mode = bc7::block_mode(&cpu[b * 16]);
        ++modes[mode];
        if ((mode == 4 || mode == 5) && ((cpu[b * 16] >> (mode + 1)) & 3)) ++rotated;
    }
    EXPECT_GT(rotated, 0) << "rotations are written";
    // Grey in 8 steps across and alpha in 4 steps down, each alone: mode 4 with colour on the
    // 3-bit indices holds both exactly, which lavapipe reads back.
    std::vector<uint8_t> block(64);
    for (int i = 0; i < 16; ++i) {
        const uint8_t grey = uint8_t(((i % 4) * 2 + (i / 4) % 2) * 36), alpha = uint8_t((i / 4) * 85);
        block[i * 4 + 0] = block[i * 4 + 1] = block[i * 4 + 2] = grey;
        block[i * 4 + 3] = alpha;
    }
    std::vector<uint8_t> one(16);
    ASSERT_EQ(bc7_encode_cpu(4, 4, block.data(), Bc7Options{bc7::kPresetCount - 1, 0, 0, 0}, one.data(), 16,
                             nullptr),
              kTranscodeOk);
    EXPECT_EQ(bc7::block_mode(one.data()), 4);
    const auto back = decode(VK_FORMAT_BC7_UNORM_BLOCK, one, 4, 4);
    int largest = 0;
    for (int i = 0; i < 64; ++i)
        largest = std::max(largest, std::abs(int(back[i]) - int(block[i])));
    EXPECT_LE(largest, 4) << "as lavapipe decodes it";
}

TEST_F(GpuTranscoder, WorkGroupsOf32GiveTheWarningAndTheCpu) {
    const auto log = vktest::open_test_log();
    device->properties.limits.maxComputeWorkGroupSize[0] = 32;
    AstcGpuTranscoder t(AstcBudgetSettings{});
    t.setup(pipes.get(), "on");
    EXPECT_EQ(t.decision(), 2);
    EXPECT_FALSE(pipes->built());
    const std::string want =
        "GPU ASTC transcode is not used on " + std::string(device->properties.deviceName) +
        ": compute work groups of 64 are not supported. ASTC textures are transcoded on the CPU, as with "
        "[gfx] astc_gpu = off";
    EXPECT_NE(vktest::log_text(log).find(want), std::string::npos);
}

TEST_F(GpuTranscoder, FailTestGivesTheWarningAndTheCpu) {
    const auto log = vktest::open_test_log();
    gputest::ScopedSettings s{{"nvn", "astc_gpu_fail_test", "true"}};
    AstcGpuTranscoder t(AstcBudgetSettings{});
    t.setup(pipes.get(), "auto");
    EXPECT_EQ(t.decision(), 2);
    EXPECT_NE(vktest::log_text(log).find(
                  ": [nvn] astc_gpu_fail_test is set. ASTC textures are transcoded on the CPU"),
              std::string::npos);
}

// The probe over dumps astcenc made, named as the texture content path names its dumps.
TEST_F(GpuTranscoder, ProbeWritesResultsEqualToAstcencAndEncodingsAboveFloors) {
    const auto log = vktest::open_test_log();
    const auto src = astc_test::scratch("probe_src");
    const auto dumps = astc_test::scratch("probe_dumps");
    astc_test::draw_images(src, {"45x37", "3x8"});
    struct Want {
        std::string dump;
        std::filesystem::path ktx;
        uint32_t w, h;
    };
    std::vector<Want> wants;
    unsigned n = 0;
    for (const BlockSize& b : kAllBlockSizes)
        for (bool srgb : {false, true}) {
            const std::string blocks = std::to_string(b.w) + "x" + std::to_string(b.h);
            const std::string stem = "astc_t" + std::to_string(++n) + "_00000000deadbeef_45x37_" + blocks +
                                     "_" + (srgb ? "1" : "0");
            ASSERT_TRUE(astc_test::astcenc_round(src / "opaque_45x37.tga", src / (stem + ".astc"),
                                                 src / (stem + ".ktx"), blocks, srgb));
            const auto a = astc_test::read_astc(src / (stem + ".astc"));
            std::ofstream(dumps / (stem + ".bin"), std::ios::binary)
                .write(reinterpret_cast<const char*>(a.blocks.data()), a.blocks.size());
            wants.push_back({stem + ".bin", src / (stem + ".ktx"), 45, 37});
        }
    // A 3-wide image in 4x4 blocks (one block column), a 64x64 8x8 dump one block short, and a
    // name with too few underscores.
    ASSERT_TRUE(astc_test::astcenc_round(src / "opaque_3x8.tga", src / "narrow.astc", src / "narrow.ktx",
                                         "4x4", false));
    const auto narrow = astc_test::read_astc(src / "narrow.astc");
    std::ofstream(dumps / "astc_t90_0000000000000001_3x8_4x4_0.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(narrow.blocks.data()), narrow.blocks.size());
    wants.push_back({"astc_t90_0000000000000001_3x8_4x4_0.bin", src / "narrow.ktx", 3, 8});
    std::ofstream(dumps / "astc_t91_0000000000000002_64x64_8x8_0.bin", std::ios::binary)
        << std::string(63 * 16, '\0');
    std::ofstream(dumps / "tex_64x64_4x4_0.bin", std::ios::binary) << std::string(256 * 16, '\0');

    const AstcProbeTotals t = run_astc_probe(*pipes, dumps.string());
    EXPECT_EQ(t.textures, wants.size());
    EXPECT_EQ(t.texels, 28u * 45 * 37 + 24);
    for (const Want& w : wants) {
        const std::string base = (dumps / w.dump).string();
        const auto rgba = astc_test::read_bytes(base + ".gpu.rgba");
        const Difference d = compare(rgba, astc_test::read_ktx_rgba8(w.ktx));
        EXPECT_LE(d.largest, 1) << w.dump;
        std::printf("%s: %zu of %zu bytes differ from astcenc by 1\n", w.dump.c_str(), d.differ, rgba.size());
        if (w.w < 4)
            continue; // the narrow image's colours change too fast for any 4x4 block; it is only accepted
        // The GPU's BC7 is mode 6 alone: a few dB under the CPU encoder on these ASTC decodes.
        EXPECT_GE(
            bc_psnr(VK_FORMAT_BC7_UNORM_BLOCK, astc_test::read_bytes(base + ".gpu.bc7"), rgba, w.w, w.h),
            35.0)
            << w.dump;
        EXPECT_GE(
            bc_psnr(VK_FORMAT_BC1_RGB_UNORM_BLOCK, astc_test::read_bytes(base + ".gpu.bc1"), rgba, w.w, w.h),
            30.0)
            << w.dump;
    }
    const std::string text = vktest::log_text(log);
    EXPECT_NE(text.find("probe: astc_t91_0000000000000002_64x64_8x8_0.bin could not be run"),
              std::string::npos);
    EXPECT_EQ(text.find("tex_64x64_4x4_0.bin"), std::string::npos);
    EXPECT_NE(text.find("probe: 29 textures, 0.0 M texels: decode "), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(dumps / "astc_t91_0000000000000002_64x64_8x8_0.bin.gpu.rgba"));
}

TEST_F(GpuTranscoder, ProbeOfAnEmptyOrMissingFolderLogsZeroesAndExitsZero) {
    const auto empty = astc_test::scratch("probe_empty");
    for (const std::string& folder : std::vector<std::string>{empty.string(), (empty / "missing").string()}) {
        const auto log = vktest::open_test_log();
        const AstcProbeTotals t = run_astc_probe(*pipes, folder);
        EXPECT_EQ(t.textures, 0u);
        EXPECT_NE(
            vktest::log_text(log).find(
                "probe: 0 textures, 0.0 M texels: decode 0.0 ms (0.00 ms per M texel), BC7 encode 0.0 ms "
                "(0.00), BC1 encode 0.0 ms (0.00)"),
            std::string::npos);
    }
    // Lavapipe's worker threads are running: the child starts afresh rather than forking them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(astc_probe(*pipes, empty.string()), ::testing::ExitedWithCode(0), "");
}

TEST(AstcProbeNames, DumpNames) {
    struct Case {
        const char* name;
        bool ok;
        uint32_t v[5];
    } cases[] = {
        {"astc_t3_0123456789abcdef_64x64_8x8_0.bin", true, {64, 64, 8, 8, 0}},
        {"astc_t3_0123456789abcdef_3x5_4x4_1.bin", true, {3, 5, 4, 4, 1}},
        {"tex_64x64_4x4_0.bin", false, {}},
        {"astc_t3_x_64x64_8x8.bin", false, {}},
        {"astc_t3_x_64x64_8x8_0.bin.gpu.rgba", false, {}},
    };
    for (const Case& c : cases) {
        uint32_t v[5] = {};
        EXPECT_EQ(parse_astc_dump_name(c.name, v), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(std::vector<uint32_t>(v, v + 5), std::vector<uint32_t>(c.v, c.v + 5)) << c.name;
        }
    }
}

// A queued work lands in a BC7 image chunk by chunk (two row bands of a 512x256 8x8 texture):
// the image's blocks read back equal the synchronous run's over the whole texture.
TEST_F(GpuTranscoder, RecordedChunksLandInTheImageAsTheWholeRunWould) {
    const auto dir = astc_test::scratch("gpu_record");
    astc_test::draw_images(dir, {"512x256"});
    ASSERT_TRUE(
        astc_test::astcenc_round(dir / "alpha_512x256.tga", dir / "a.astc", dir / "a.ktx", "8x8", false));
    const auto file = astc_test::read_astc(dir / "a.astc");
    AstcGpuWork work;
    work.kind = 1;
    work.job.format = VK_FORMAT_BC7_UNORM_BLOCK;
    work.job.block_width = work.job.block_height = 8;
    work.job.levels.push_back({512, 256, 1, 0, file.blocks.size()});
    work.job.data = file.blocks;
    work.total_texels =
        plan_astc_chunks(work.job, 0, 1, work.job.data.size(), 1000, work.chunks); // 64K-texel chunks
    ASSERT_EQ(work.chunks.size(), 2u);
    EXPECT_EQ(work.chunks[1].first_row, 128u);

    gfx::Device& d = *device;
    gfx::ImageDesc desc;
    desc.format = VK_FORMAT_BC7_UNORM_BLOCK;
    desc.width = 512;
    desc.height = 256;
    desc.usage =
        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    desc.name = "test bc7 target";
    gfx::Image image;
    ASSERT_EQ(gfx::alloc_image(d, desc, image), 0);
    ASSERT_TRUE(gfx::submit_once(d, [&](VkCommandBuffer cmd) {
        barrier(cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                VK_ACCESS_2_MEMORY_READ_BIT);
    }));
    AstcGpuPipelines::Target target{&image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    work.tex_gpu = &target;
    EXPECT_FALSE(pipes->stale(work));
    ASSERT_TRUE(pipes->record(work, 0, 1, -1));
    ASSERT_TRUE(pipes->record(work, 1, 2, -1));

    gfx::Buffer back;
    const uint64_t bytes = 128u * 64 * 16;
    ASSERT_EQ(gfx::alloc_buffer(d, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK, back,
                                "test bc7 back"),
              0);
    ASSERT_TRUE(gfx::submit_once(d, [&](VkCommandBuffer cmd) {
        barrier(cmd, image.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                VK_ACCESS_2_MEMORY_READ_BIT, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        VkBufferImageCopy c{};
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.imageExtent = {512, 256, 1};
        gfx::vk_entry_points.vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                                    back.buffer, 1, &c);
        auto mb = gfx::vk_struct<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
        mb.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
        mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
        auto dep = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
        dep.memoryBarrierCount = 1;
        dep.pMemoryBarriers = &mb;
        gfx::vk_entry_points.vkCmdPipelineBarrier2(cmd, &dep);
    }));
    gfx::invalidate_buffer(d, back);
    const auto* p = static_cast<const uint8_t*>(back.mapped);
    const std::vector<uint8_t> landed(p, p + bytes);
    AstcGpuBackend::SyncResult whole;
    ASSERT_TRUE(pipes->run_sync(file.blocks.data(), nullptr, 512, 256, 8, 8, false, 1, whole));
    EXPECT_EQ(landed, whole.blocks);
    gfx::free_buffer(d, back);
    gfx::free_image(d, image);
    target.image = nullptr;
    EXPECT_TRUE(pipes->stale(work)); // the texture's image went away meanwhile
}
