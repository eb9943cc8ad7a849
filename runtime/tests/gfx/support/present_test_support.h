#pragma once
// Sources for the present tests: an RGBA8 image filled from a function of (x, y) with its own
// upload, the two pictures the tests show, and pixel reads of RGBA8 read-backs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "gfx/present/present_blit.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_memory.h"

namespace vktest {

using namespace zelk::gfx;

struct Rgba {
    uint8_t r, g, b, a;
};

// A source texture with its own upload: each pixel from a function of (x, y).
struct Source {
    Device* device = nullptr;
    Image image;
    Buffer staging;
    uint32_t w = 0, h = 0;
    bool uploaded = false;
    Source(Device& d, uint32_t width, uint32_t height, Rgba (*fn)(uint32_t, uint32_t, uint32_t, uint32_t))
        : device(&d), w(width), h(height) {
        ImageDesc desc;
        desc.format = VK_FORMAT_R8G8B8A8_UNORM;
        desc.width = w;
        desc.height = h;
        desc.usage =
            VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        EXPECT_EQ(alloc_image(d, desc, image), 0);
        EXPECT_EQ(
            alloc_buffer(d, uint64_t{w} * h * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, BUFFER_UPLOAD, staging),
            0);
        auto* p = static_cast<Rgba*>(staging.mapped);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                p[y * w + x] = fn(x, y, w, h);
        flush_buffer(d, staging);
    }
    ~Source() {
        wait_idle(*device); // the last frames may still read it
        free_buffer(*device, staging);
        free_image(*device, image);
    }
    // Records the upload on first use; the image is left in shader-read layout.
    void record_upload(VkCommandBuffer cmd) {
        if (uploaded) return;
        uploaded = true;
        image_barrier(cmd, image.image, {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, 0},
                      {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT});
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {w, h, 1};
        vk_entry_points.vkCmdCopyBufferToImage(cmd, staging.buffer, image.image,
                                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        image_barrier(cmd, image.image,
                      {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT},
                      {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                       VK_ACCESS_2_MEMORY_READ_BIT});
    }
};

inline Rgba quadrants(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    const bool right = x >= w / 2, bottom = y >= h / 2;
    if (!right && !bottom) return {255, 0, 0, 255};
    if (right && !bottom) return {0, 255, 0, 255};
    if (!right) return {0, 0, 255, 255};
    return {77, 77, 77, 255};
}

inline Rgba gradient(uint32_t x, uint32_t y, uint32_t, uint32_t) {
    return {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 13), static_cast<uint8_t>(x ^ y), 255};
}

inline Rgba at(const std::vector<uint8_t>& p, uint32_t w, uint32_t x, uint32_t y) {
    Rgba c;
    std::memcpy(&c, p.data() + (static_cast<size_t>(y) * w + x) * 4, 4);
    return c;
}
inline bool same(Rgba a, Rgba b) {
    return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}

// A Python script of ours turns a picture file into raw pixels: width and height as two
// little-endian uint32 values, then RGBA8.
inline bool decode_raw_with_python(const char* script, const std::filesystem::path& in, uint32_t* w,
                                   uint32_t* h, std::vector<uint8_t>* pixels) {
    auto raw = in.string() + ".raw";
    std::string cmd = std::string("python3 ") + script + " '" + in.string() + "' '" + raw + "'";
    if (std::system(cmd.c_str()) != 0) return false;
    std::string bytes = read_file(raw);
    if (bytes.size() < 8) return false;
    std::memcpy(w, bytes.data(), 4);
    std::memcpy(h, bytes.data() + 4, 4);
    pixels->assign(bytes.begin() + 8, bytes.end());
    return pixels->size() == static_cast<size_t>(*w) * *h * 4;
}

// One frame with the source presented through the present pass; the screenshot's RGBA8 pixels
// when asked for (empty when the frame could not be acquired).
inline std::vector<uint8_t> present_source(Renderer& renderer, Source& src, PresentSource how, bool shot) {
    how.image = src.image.image;
    how.width = src.w;
    how.height = src.h;
    how.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    std::vector<uint8_t> pixels;
    uint32_t w = 0, h = 0;
    if (shot) {
        std::lock_guard<std::mutex> lock(renderer.shot.mutex);
        renderer.shot.pixels = &pixels;
        renderer.shot.width = &w;
        renderer.shot.height = &h;
        renderer.shot.pending.store(true);
    }
    FrameInfo info;
    EXPECT_TRUE(acquire_frame(renderer, &info));
    if (!renderer.frame_open) {
        std::lock_guard<std::mutex> lock(renderer.shot.mutex);
        renderer.shot.pixels = nullptr;
        renderer.shot.width = renderer.shot.height = nullptr;
        renderer.shot.pending.store(false);
        return {};
    }
    src.record_upload(info.cmd); // the first use still needs a defined layout to leave from
    record_present_blit(info.cmd, how, info.image, info.width, info.height);
    present_frame(renderer, nullptr);
    if (shot) {
        EXPECT_EQ(w, info.width);
        EXPECT_EQ(h, info.height);
    }
    return pixels;
}

} // namespace vktest
