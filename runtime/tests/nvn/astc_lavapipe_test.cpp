// Lavapipe's BC7 and BC1 sampling as the outside reference: blocks are uploaded into a BC
// image, blitted (nearest) into an RGBA8 image and read back, under the validation layer.
// Our check decoders must equal lavapipe's decode (BC7 byte for byte over random blocks of
// every mode they take, so every partition and anchor; BC1 within 1), and our encoder's
// blocks, as lavapipe decodes them, must not lose quality as the preset rises.
#include "../gfx/vk_test_support.h"
#include "gfx/nvn/textures/astc_self_test.h"
#include "gfx/nvn/textures/astc_transcode.h"
#include "gfx/nvn/textures/bc7_block.h"
#include "gfx/vk_device_extras.h"
#include "gfx/vk_entry_points.h"
#include "gfx/vk_memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

using namespace zelk;
using namespace zelk::nvn::be;

namespace {

// Sends compressed blocks through the device and compares the bytes read back with the project's
// own decoders or with the source image. The fixture holds the device, and its decode does the
// whole round trip: upload, copy into a BC image, blit to RGBA8, copy to a host buffer. our_decode
// lays its texels out in the same row order, so the two results compare index by index. Widths and
// heights must be multiples of 4, with one block supplied per 4x4 cell. The barrier helper covers
// mip 0 and layer 0 of a colour image, which is all these images use.
void barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to, VkPipelineStageFlags2 src_stage,
             VkAccessFlags2 src, VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst) {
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
        // A fatal failure here skips the test body, but TearDown still runs, which is why it
        // checks for a null device.
        ASSERT_TRUE(device);
    }
    void TearDown() override {
        if (!device) return;
        // The counts are read while the device still exists; a single validation warning is enough
        // to fail the test.
        const gfx::ValidationStats v = gfx::validation_stats(*device);
        EXPECT_EQ(v.errors + v.warnings, 0u) << v.first_error;
        vktest::release(device);
    }

    // Lavapipe's RGBA8 decode of w x h texels of blocks in the given BC format.
    std::vector<uint8_t> decode(VkFormat format, const std::vector<uint8_t>& blocks, uint32_t w, uint32_t h) {
        gfx::Device& d = *device;
        gfx::Buffer up, down;
        EXPECT_EQ(gfx::alloc_buffer(d, blocks.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, gfx::BUFFER_UPLOAD, up, "test bc in"), 0);
        EXPECT_EQ(gfx::alloc_buffer(d, uint64_t(w) * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK, down, "test rgba out"), 0);
        std::memcpy(up.mapped, blocks.data(), blocks.size());
        // Makes the CPU's writes visible to the device if the memory is not host-coherent, so it
        // has to come before the submit.
        gfx::flush_buffer(d, up);
        gfx::ImageDesc bd;
        bd.format = format;
        bd.width = w;
        bd.height = h;
        // Both images share these flags: each is written by one transfer and read by the next.
        bd.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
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
            // UNDEFINED lets the old contents be dropped, which is fine because the copy and the
            // blit overwrite each image in full.
            barrier(cmd, bc.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_NONE, 0,
                    VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
            barrier(cmd, rgba.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_NONE, 0,
                    VK_PIPELINE_STAGE_2_BLIT_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
            // The zeroed offset, row length and image height mean tightly packed data from the
            // buffer's start. The same region serves the read-back, since both images have the
            // same extent.
            VkBufferImageCopy c{};
            c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            c.imageExtent = {w, h, 1};
            vk.vkCmdCopyBufferToImage(cmd, up.buffer, bc.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
            // The blit must not read the blocks before the copy has written them, and it needs the
            // image in the source layout.
            barrier(cmd, bc.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                    VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_BLIT_BIT,
                    VK_ACCESS_2_TRANSFER_READ_BIT);
            VkImageBlit blit{};
            blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            // Equal source and destination extents map texels one to one, so no scaling or
            // filtering alters the decoded values.
            blit.srcOffsets[1] = blit.dstOffsets[1] = {int32_t(w), int32_t(h), 1};
            vk.vkCmdBlitImage(cmd, bc.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rgba.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                              &blit, VK_FILTER_NEAREST);
            barrier(cmd, rgba.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                    VK_PIPELINE_STAGE_2_BLIT_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                    VK_ACCESS_2_TRANSFER_READ_BIT);
            vk.vkCmdCopyImageToBuffer(cmd, rgba.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, down.buffer, 1, &c);
            // Waiting for the work to finish does not by itself make the copy's writes visible to
            // the host; this barrier does.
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
        // Drops stale CPU cache lines before the mapped bytes are read, and the result is copied
        // out before the buffer is freed.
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
std::vector<uint8_t> our_decode(const std::vector<uint8_t>& blocks, uint32_t w, uint32_t h, size_t block_bytes, Decode&& dec) {
    std::vector<uint8_t> out(size_t(w) * h * 4);
    const uint32_t across = w / 4;
    for (uint32_t by = 0; by < h / 4; ++by)
        for (uint32_t bx = 0; bx < across; ++bx) {
            uint8_t t[64];
            dec(&blocks[(size_t(by) * across + bx) * block_bytes], t);
            // Texel i of a block sits at row i / 4, column i % 4. With w = 128, block (1, 1) and i
            // = 6 give row 5, column 6, so byte (5 * 128 + 6) * 4 = 2584.
            for (int i = 0; i < 16; ++i) std::memcpy(&out[((by * 4 + i / 4) * size_t(w) + bx * 4 + i % 4) * 4], t + i * 4, 4);
        }
    return out;
}

// A 32-bit xorshift that keeps the low byte of each step, so a seed gives the same bytes on every
// run. The seed must not be 0, which would yield only zeros.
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
            // A BC7 block's mode is the position of the lowest set bit in its first byte. For mode
            // 3 the mask 15 clears bits 0 to 3 and 8 sets bit 3, leaving the upper bits random.
            blocks[b * 16] = uint8_t((blocks[b * 16] & ~((2u << mode) - 1)) | (1u << mode));
            // In these modes the 6-bit partition number directly follows the mode bit. Writing b %
            // 64 there gives each of the 64 partitions 16 of the 1024 blocks.
            if (mode == 1 || mode == 3 || mode == 7) { // walk every partition
                const int first = mode + 1;
                for (int bit = 0; bit < 6; ++bit) {
                    // The field may cross a byte border: in mode 3 it covers bits 4 to 9, so bit 8
                    // lands in byte 1 as its bit 0.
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
        // ASSERT_TRUE returns from the lambda only, so a refused block is recorded as a failure
        // and the loop goes on to the next one.
        const auto ours = our_decode(blocks, w, h, 16, [](const uint8_t* b, uint8_t* t) { ASSERT_TRUE(bc7::decode_block(b, t)); });
        // Stops at the first differing byte so the message can name its texel and channel;
        // reaching the end means that all bytes match.
        size_t first = 0;
        while (first < ours.size() && ours[first] == gpu[first]) ++first;
        EXPECT_EQ(first, ours.size()) << "mode " << mode << ": texel " << first / 4 << " channel " << first % 4;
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
    for (size_t b = 0; b < 256; b += 2) std::swap(blocks[b * 8], blocks[b * 8 + 2]); // both orders of the end points
    const auto gpu = decode(VK_FORMAT_BC1_RGB_UNORM_BLOCK, blocks, w, h);
    const auto ours = our_decode(blocks, w, h, 8, [](const uint8_t* b, uint8_t* t) { bc7::decode_bc1_block(b, t); });
    int largest = 0;
    // Widening to int before subtracting keeps negative differences, and the largest one over all
    // four channels decides.
    for (size_t i = 0; i < ours.size(); ++i) largest = std::max(largest, std::abs(int(ours[i]) - int(gpu[i])));
    EXPECT_LE(largest, 1);
}

TEST_F(Lavapipe, OurBc7BlocksDecodeOnTheGpuAndKeepQualityAcrossPresets) {
    // The self-test's synthetic image (gradients, noise, flat patches, an alpha ramp), 128 x 64.
    const auto src = self_test_image();
    std::vector<uint8_t> img(128 * 64 * 4);
    // Source rows are 126 texels wide and 62 rows are used, so the last column and row are
    // repeated to fill whole blocks: (127, 63) takes texel (125, 61).
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 128; ++x) std::memcpy(&img[(y * 128 + x) * 4], &src[(std::min(y, 61u) * 126 + std::min(x, 125u)) * 4], 4);
    double last = 0;
    std::set<int> modes;
    for (int level = 0; level < bc7::kPresetCount; ++level) {
        std::vector<uint8_t> blocks(32 * 16 * 16);
        ASSERT_EQ(bc7_encode_cpu(128, 64, img.data(), Bc7Options{level, 0, 0, 0}, blocks.data(), blocks.size(), nullptr), kTranscodeOk);
        // Gathered over all presets, so the checks at the end need a mode to turn up in at least
        // one of them.
        for (size_t b = 0; b < 512; ++b) modes.insert(bc7::block_mode(&blocks[b * 16]));
        const auto gpu = decode(VK_FORMAT_BC7_UNORM_BLOCK, blocks, 128, 64);
        double sse = 0;
        for (size_t i = 0; i < img.size(); ++i) sse += (double(img[i]) - gpu[i]) * (double(img[i]) - gpu[i]);
        // Peak signal-to-noise ratio over all four channels, alpha included. The floor of 40 dB
        // corresponds to a mean squared error of about 6.5.
        const double db = 10 * std::log10(255.0 * 255.0 * double(img.size()) / sse);
        // The small tolerance lets a preset tie with the one before it.
        EXPECT_GE(db + 1e-9, last) << "preset " << level;
        EXPECT_GE(db, 40.0) << "preset " << level << " (the self-test's floor)";
        std::printf("preset %d: %.2f dB against the source, as lavapipe decodes it\n", level, db);
        last = db;
        for (size_t t = 0; t < img.size() / 4; ++t)
            if (img[t * 4 + 3] == 255) {
                const uint32_t x = uint32_t(t % 128), y = uint32_t(t / 128);
                // Every texel of an all-opaque block decodes opaque.
                bool block_opaque = true;
                // Masking with ~3 finds the block's corner: texel (6, 5) belongs to the block at
                // (4, 4). Opaque texels in blocks of mixed alpha are exempt from the exact check.
                for (int i = 0; i < 16; ++i) block_opaque = block_opaque && img[(((y & ~3u) + i / 4) * 128 + (x & ~3u) + i % 4) * 4 + 3] == 255;
                if (block_opaque) {
                    ASSERT_EQ(gpu[t * 4 + 3], 255) << "preset " << level << " texel " << x << "," << y;
                }
            }
    }
    // A set counts a value as 0 or 1, so this asks that mode 6 was seen, and the sum of 3 below
    // needs modes 1, 3 and 5 all present.
    EXPECT_EQ(modes.count(6), 1u);
    EXPECT_EQ(modes.count(1) + modes.count(3) + modes.count(5), 3u) << "the opaque modes";
}
