// The output pass and the spatial upscalers on lavapipe with validation on: every encode mode into
// every output format against a Python reference of the formulas, placement (letterbox, flip,
// crop), PQ code values, FSR 1 against reference images of the published algorithm and near
// ImageMagick's Lanczos, and the NIS-like pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <tuple>

#include "gfx/output/output_pass.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_entry_points.h"

using namespace zelk::gfx;

using namespace zelk::gfx::output;

namespace {

// FSR 1's edge-adaptive upscale is not Lanczos, but on a natural image it stays near it.
constexpr double PSNR_FLOOR = 35.0; // measured 38.6 dB on lavapipe

// Widens a 16-bit float without loss. Normal numbers move the exponent bias from 15 to 127 by
// adding 112 and shift the 10-bit mantissa up to 23 bits: 0x3C00 has exponent 15, which becomes
// 127, giving 1.0. Exponent 31 maps to the float's own infinity and NaN pattern.
float half_to_f(uint16_t h) {
    const uint32_t sign = (h & 0x8000u) << 16, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
    uint32_t u;
    if (exp == 0) {
        // Zero and subnormals have no implicit leading one, so the value is the mantissa times
        // 2^-24; 0x0001 gives 2^-24. Adding 112 to the exponent would be wrong here.
        float f = std::ldexp(float(mant), -24);
        return sign ? -f : f;
    }
    if (exp == 31)
        u = sign | 0x7F800000u | mant << 13;
    else
        u = sign | (exp + 112) << 23 | mant << 13;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

struct Rgb {
    float r, g, b;
};

// Owns the device, the output pass and the source images of a test, and checks that the pass
// leaves no Vulkan objects behind. A test only has to free the buffers it allocates itself.
class OutputPassTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vktest::open_test_log();
        device = vktest::make_device();
        ASSERT_TRUE(device);
        // Taken after the device is made and before the pass is, so the objects of the device are
        // part of the baseline and those of the pass are not.
        for (size_t i = 0; i < std::size(kGauges); ++i)
            before[i] = vktest::gauge(kGauges[i]);
        ASSERT_TRUE(init_output_pass(pass, *device));
    }
    void TearDown() override {
        // The source images count in the vk.images gauge, so they have to be freed before the
        // gauges are compared.
        for (Image& i : images)
            free_image(*device, i);
        release_output_pass(pass);
        // Every object the pass and its upscalers made is gone again.
        for (size_t i = 0; i < std::size(kGauges); ++i)
            EXPECT_EQ(vktest::gauge(kGauges[i]), before[i]) << kGauges[i];
        // Only errors fail the test here; warnings are not looked at.
        const ValidationStats v = validation_stats(*device);
        EXPECT_EQ(v.errors, 0u) << v.first_error;
        vktest::release(device);
    }
    // Callers free their staging buffer or read results right after this, so they rely on the work
    // being finished on return. A failed assertion leaves only this function, and the test goes
    // on.
    void submit(const std::function<void(VkCommandBuffer)>& fn) { ASSERT_TRUE(submit_once(*device, fn)); }

    // A source image in the shader-read layout, RGBA16F from float colours (alpha 1).
    Image& source(uint32_t w, uint32_t h, const std::function<Rgb(uint32_t, uint32_t)>& fn) {
        // Four half floats per texel, rows tightly packed with the top row first.
        std::vector<uint16_t> px(size_t(w) * h * 4);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const Rgb c = fn(x, y);
                uint16_t* p = &px[(size_t(y) * w + x) * 4];
                // Colours lose the bits a half cannot hold, by truncation. 0x3C00 is 1.0 as a
                // half.
                p[0] = truncating_half(c.r), p[1] = truncating_half(c.g), p[2] = truncating_half(c.b),
                p[3] = 0x3C00;
            }
        return upload(w, h, VK_FORMAT_R16G16B16A16_SFLOAT, px.data(), px.size() * 2);
    }
    // Copies tightly packed texels into a new sampled image and leaves it in the shader-read
    // layout. The reference points into the images vector, which may move its elements when it
    // grows, so it is good only until the next upload; the tests finish with one source before
    // they make another.
    Image& upload(uint32_t w, uint32_t h, VkFormat format, const void* bytes, size_t size) {
        ImageDesc d;
        d.format = format;
        d.width = w;
        d.height = h;
        d.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        d.make_view = 1;
        images.emplace_back();
        EXPECT_EQ(alloc_image(*device, d, images.back()), 0);
        Buffer staging;
        EXPECT_EQ(alloc_buffer(*device, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, BUFFER_UPLOAD, staging), 0);
        std::memcpy(staging.mapped, bytes, size);
        // The write through the mapped pointer has to be flushed before the submission, or the GPU
        // could miss it where the memory is not host-coherent.
        flush_buffer(*device, staging);
        VkImage image = images.back().image;
        submit([&](VkCommandBuffer cmd) {
            // Coming from the undefined layout discards the contents, which is fine because the
            // copy below fills the whole image.
            image_barrier(cmd, image, {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, 0},
                          {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                           VK_ACCESS_2_TRANSFER_WRITE_BIT});
            // Row length and image height stay 0, which tells Vulkan that the rows in the buffer
            // are tightly packed.
            VkBufferImageCopy r{};
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            r.imageExtent = {w, h, 1};
            vk_entry_points.vkCmdCopyBufferToImage(cmd, staging.buffer, image,
                                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
            // Ends in the layout that the tests name in their OutputSource, and makes the copied
            // texels visible to shader reads in later submissions.
            image_barrier(cmd, image,
                          {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                           VK_ACCESS_2_TRANSFER_WRITE_BIT},
                          {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                           VK_ACCESS_2_SHADER_READ_BIT});
        });
        free_buffer(*device, staging);
        return images.back();
    }
    // Draws into a new target of the format and reads it back as float RGBA (unorm or float).
    std::vector<float> draw(VkFormat format, uint32_t w, uint32_t h,
                            const std::function<void(VkCommandBuffer, const OutputTarget&)>& fn) {
        ImageDesc d;
        d.format = format;
        d.width = w;
        d.height = h;
        d.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        d.make_view = 1;
        Image target;
        EXPECT_EQ(alloc_image(*device, d, target), 0);
        // Eight bytes for four half floats; the three unorm formats used here all take four.
        const uint32_t bpp = format == VK_FORMAT_R16G16B16A16_SFLOAT ? 8 : 4;
        Buffer rb;
        EXPECT_EQ(alloc_buffer(*device, uint64_t(w) * h * bpp, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                               BUFFER_READBACK, rb),
                  0);
        submit([&](VkCommandBuffer cmd) {
            image_barrier(cmd, target.image, {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, 0},
                          {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                           VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                           VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT});
            // The callback finds the target already in the colour attachment layout and must leave
            // it there, because the barrier after it starts from that layout. It may record other
            // work first, such as an upscale.
            fn(cmd, OutputTarget{target.view, format, w, h});
            image_barrier(cmd, target.image,
                          {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                           VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                           VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT},
                          {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                           VK_ACCESS_2_TRANSFER_READ_BIT});
            VkBufferImageCopy r{};
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            r.imageExtent = {w, h, 1};
            vk_entry_points.vkCmdCopyImageToBuffer(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                                   rb.buffer, 1, &r);
        });
        // Makes the GPU's writes visible to the CPU before the mapped memory is read.
        invalidate_buffer(*device, rb);
        std::vector<float> out(size_t(w) * h * 4);
        for (size_t i = 0; i < size_t(w) * h; ++i) {
            const auto* b = static_cast<const uint8_t*>(rb.mapped) + i * bpp;
            float* o = &out[i * 4];
            // Half floats come back as their values, while unorm channels come back as raw codes:
            // 0 to 255, or 0 to 1023 with an alpha of 0 to 3. Callers compare with codes such as
            // 128, not 0.5.
            if (format == VK_FORMAT_R16G16B16A16_SFLOAT) {
                uint16_t hv[4];
                std::memcpy(hv, b, 8);
                for (int c = 0; c < 4; ++c)
                    o[c] = half_to_f(hv[c]);
            } else if (format == VK_FORMAT_A2B10G10R10_UNORM_PACK32) {
                // Red sits in the lowest 10 bits, then green, then blue, with 2 bits of alpha on
                // top.
                uint32_t v;
                std::memcpy(&v, b, 4);
                o[0] = float(v & 1023), o[1] = float(v >> 10 & 1023), o[2] = float(v >> 20 & 1023),
                o[3] = float(v >> 30);
            } else {
                // BGRA stores blue first; swapping here lets callers find red in element 0 for
                // every format.
                const bool bgra = format == VK_FORMAT_B8G8R8A8_UNORM;
                o[0] = b[bgra ? 2 : 0], o[1] = b[1], o[2] = b[bgra ? 0 : 2], o[3] = b[3];
            }
        }
        free_buffer(*device, rb);
        free_image(*device, target);
        return out;
    }
    static constexpr const char* kGauges[] = {
        "vk.samplers",         "vk.descriptor_pools", "vk.descriptor_sets", "vk.descriptor_set_layouts",
        "vk.pipeline_layouts", "vk.pipelines",        "vk.shader_modules",  "vk.images"};
    // One slot per name in kGauges. The loops run over the names, so a name added there needs a
    // slot here.
    int64_t before[8] = {};
    std::unique_ptr<Device> device;
    OutputPass pass;
    std::vector<Image> images;
};

// A different slope per channel, so swapped channels or axes show. On the 40x24 source red reaches
// 234/256, green 253/256 and blue 62/64. These are fractions of a power of two with few bits, so a
// half holds them exactly and the reference sees the same input as the shader.
Rgb ramp(uint32_t x, uint32_t y) {
    return {float(x * 6) / 256.0f, float(y * 11) / 256.0f, float((x + y) % 64) / 64.0f};
}

// Python computes the expected encoded colours of the sampled source values.
std::vector<float> reference(const std::vector<float>& rgb, int mode, float scale, float peak,
                             const PictureAdjust* adj) {
    const auto dir = vktest::test_dir();
    const auto in = dir / "ref_in.f32", out = dir / "ref_out.f32";
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size() * 4));
    }
    char args[256];
    // Nine significant digits are enough to carry a float through text and back unchanged.
    std::snprintf(args, sizeof args, " %d %.9g %.9g", mode, double(scale), double(peak));
    std::string cmd = std::string("python3 ") + OUTPUT_REFERENCE_PY + " '" + in.string() + "' '" +
                      out.string() + "'" + args;
    // The script gets three numbers without an adjustment and seven with one.
    if (adj) {
        std::snprintf(args, sizeof args, " %.9g %.9g %.9g %.9g", double(adj->contrast),
                      double(adj->saturation), double(adj->black), double(adj->gamma));
        cmd += args;
    }
    // This function returns a value, so it cannot use a fatal assertion; the caller stops the test
    // if the result has the wrong size.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const std::string bytes = vktest::read_file(out);
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

TEST_F(OutputPassTest, EncodeModesIntoEveryFormatMatchThePythonReference) {
    const uint32_t w = 40, h = 24;
    Image& src = source(w, h, ramp);
    // Three floats per pixel in row order and no alpha, so pixel i starts at i * 3 here and in the
    // reference, but at i * 4 in the picture read back.
    std::vector<float> sampled;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const Rgb c = ramp(x, y);
            sampled.insert(sampled.end(), {c.r, c.g, c.b});
        }
    const PictureAdjust vivid{1.1f, 1.15f, -0.03f, 1.2f};
    struct Format {
        VkFormat format;
        float max_code; // 0: a float format
    };
    const Format formats[] = {{VK_FORMAT_R8G8B8A8_UNORM, 255.0f},
                              {VK_FORMAT_B8G8R8A8_UNORM, 255.0f},
                              {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 1023.0f},
                              {VK_FORMAT_R16G16B16A16_SFLOAT, 0.0f}};
    // Four formats, four modes, with and without adjustment: 32 draws, each with its own run of
    // the Python script.
    for (const Format& f : formats)
        for (int mode = 0; mode <= 3; ++mode)
            for (const PictureAdjust* adj : {static_cast<const PictureAdjust*>(nullptr), &vivid}) {
                SCOPED_TRACE(::testing::Message()
                             << "format " << f.format << " mode " << mode << (adj ? " adjusted" : ""));
                const EncodeValues e{mode, 203.0f, 600.0f, adj};
                // The target has the size of the source, so pixel i shows texel i and no filtering
                // enters the comparison.
                const auto got = draw(f.format, w, h, [&](VkCommandBuffer cmd, const OutputTarget& t) {
                    EXPECT_TRUE(record_output(
                        pass, cmd, t,
                        OutputSource{src.view, w, h, {}, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}, true,
                        false, e));
                });
                const auto want = reference(sampled, mode, 203.0f, 600.0f, adj);
                ASSERT_EQ(want.size(), sampled.size());
                int bad = 0;
                // Stops after the pixel that brings the count to five, so a broken mode logs at
                // most seven failures instead of thousands.
                for (size_t i = 0; i < size_t(w) * h && bad < 5; ++i)
                    for (int c = 0; c < 3; ++c) {
                        const float g = got[i * 4 + c];
                        float x = want[i * 3 + c];
                        bool ok;
                        // Unorm targets clamp and quantize, so the reference is treated the same
                        // way and may be one code off. Float targets are compared unclamped with
                        // an absolute and a relative part: at 2.0 the allowance is 0.001 + 0.004 =
                        // 0.005.
                        if (f.max_code > 0.0f)
                            ok = std::abs(g - std::round(std::clamp(x, 0.0f, 1.0f) * f.max_code)) <= 1.0f;
                        else
                            ok = std::abs(g - x) <= 1e-3f + std::abs(x) * 2e-3f;
                        if (!ok) {
                            ADD_FAILURE()
                                << "pixel " << i << " channel " << c << ": " << g << " against " << x;
                            ++bad;
                        }
                    }
            }
}

TEST_F(OutputPassTest, OneToOneCopyIsBitExactAndFlipAndCropMoveTexels) {
    const uint32_t w = 64, h = 36;
    std::vector<uint8_t> px(size_t(w) * h * 4);
    // Both terms are needed. A row is 256 bytes, and 256 * 37 is a multiple of 256, so the product
    // alone would give every row the same bytes; i >> 5 grows by 8 from row to row and tells them
    // apart. A picture shifted by a texel or a row therefore fails.
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = uint8_t((i * 37) ^ (i >> 5));
    for (size_t i = 3; i < px.size(); i += 4)
        px[i] = 255;
    Image& src = upload(w, h, VK_FORMAT_R8G8B8A8_UNORM, px.data(), px.size());
    auto at = [&](uint32_t x, uint32_t y, int c) { return float(px[(size_t(y) * w + x) * 4 + c]); };
    struct Case {
        const char* name;
        Region region;
        bool flip;
        uint32_t tw, th;
    };
    // An empty region means the whole image. In each case the target has the size of the area
    // shown, so texels map one to one and can be compared exactly.
    const Case cases[] = {{"copy", {}, false, w, h},
                          {"flip", {}, true, w, h},
                          {"crop", {8, 4, 32, 18}, false, 32, 18},
                          {"crop beyond the image keeps one texel", {500, 500, 10, 10}, false, 1, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto got =
            draw(VK_FORMAT_R8G8B8A8_UNORM, k.tw, k.th, [&](VkCommandBuffer cmd, const OutputTarget& t) {
                record_output(
                    pass, cmd, t,
                    OutputSource{src.view, w, h, k.region, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}, true,
                    k.flip, EncodeValues{});
            });
        // The expected origin is held inside the image: a crop at 500, 500 of the 64x36 source
        // starts at texel 63, 35, the last one.
        const uint32_t ox = k.region.width > 0 ? std::min<uint32_t>(uint32_t(k.region.x), w - 1) : 0;
        const uint32_t oy = k.region.width > 0 ? std::min<uint32_t>(uint32_t(k.region.y), h - 1) : 0;
        for (uint32_t y = 0; y < k.th; ++y)
            for (uint32_t x = 0; x < k.tw; ++x)
                for (int c = 0; c < 3; ++c) {
                    // Flipping swaps rows only: target row 0 shows the last source row, and
                    // columns stay in place.
                    const uint32_t sy = k.flip ? k.th - 1 - y : y;
                    ASSERT_EQ(got[(size_t(y) * k.tw + x) * 4 + c], at(ox + x, oy + sy, c)) << x << "," << y;
                }
    }
}

TEST_F(OutputPassTest, KeepAspectLetterboxesWithBlackBars) {
    Image& src = source(160, 90, [](uint32_t, uint32_t) { return Rgb{0.5f, 0.25f, 1.0f}; });
    struct Case {
        uint32_t tw, th;
        bool bars_on_top;
        uint32_t bar; // rows or columns of black on each side
    };
    // 16:9 into 16:10: 160x90 in 160x100 leaves 5 rows; into 21:9 (210x90): 25 columns.
    for (const Case& k : {Case{160, 100, true, 5}, Case{210, 90, false, 25}}) {
        const auto got =
            draw(VK_FORMAT_R8G8B8A8_UNORM, k.tw, k.th, [&](VkCommandBuffer cmd, const OutputTarget& t) {
                record_output(pass, cmd, t,
                              OutputSource{src.view, 160, 90, {}, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                              true, false, EncodeValues{});
            });
        for (uint32_t y = 0; y < k.th; ++y)
            for (uint32_t x = 0; x < k.tw; ++x) {
                // Bars lie on one axis only, so a single coordinate decides. In 160x100 rows 0 to
                // 4 and 95 to 99 are black; in 210x90 columns 0 to 24 and 185 to 209 are.
                const uint32_t along = k.bars_on_top ? y : x, size = k.bars_on_top ? k.th : k.tw;
                const bool bar = along < k.bar || along >= size - k.bar;
                const float* p = &got[(size_t(y) * k.tw + x) * 4];
                if (bar) {
                    // Codes cannot be negative, so a sum of zero means that all three channels are
                    // zero.
                    ASSERT_EQ(p[0] + p[1] + p[2], 0.0f) << x << "," << y;
                } else {
                    // 0.5 * 255 is 127.5, which may be stored as 127 or 128; the tolerance admits
                    // both.
                    ASSERT_NEAR(p[0], 128.0f, 1.0f) << x << "," << y;
                    ASSERT_NEAR(p[2], 255.0f, 1.0f);
                }
            }
    }
}

TEST_F(OutputPassTest, PqCodeValuesOfKnownLuminances) {
    // White scene value 1.0 scaled to 100, 203 and 1000 nits; peak 10000 so nothing is capped.
    Image& src = source(4, 4, [](uint32_t, uint32_t) { return Rgb{1.0f, 1.0f, 1.0f}; });
    // The expected codes are the PQ curve times 1023: 100 nits encodes to about 0.508, which is
    // code 520. White keeps the three channels equal, so one code serves them all.
    for (auto [nits, code] : {std::pair{100.0f, 520.0f}, {203.0f, 594.0f}, {1000.0f, 769.0f}}) {
        const auto got =
            draw(VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4, 4, [&](VkCommandBuffer cmd, const OutputTarget& t) {
                record_output(pass, cmd, t,
                              OutputSource{src.view, 4, 4, {}, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                              true, false, EncodeValues{kEncodePq, nits, 10000.0f, nullptr});
            });
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(got[c], code, 1.0f) << nits;
    }
}

TEST_F(OutputPassTest, AFormatWithoutPipelineDrawsNothingAndIsNotRetried) {
    // An entry holding a null pipeline differs from a missing entry: it records that creation was
    // tried, so the pass must report -1 instead of trying again.
    pass.encode_pipelines[VK_FORMAT_R8G8B8A8_UNORM] = VK_NULL_HANDLE; // as after a failed creation
    Image& src = source(8, 8, ramp);
    OutputFrame f;
    f.source_view = src.view;
    f.source_width = f.source_height = 8;
    draw(VK_FORMAT_R8G8B8A8_UNORM, 8, 8, [&](VkCommandBuffer cmd, const OutputTarget& t) {
        EXPECT_EQ(run_output_pass(pass, cmd, t, f), -1); // the present path then draws the frame itself
    });
    // The entry is still there and still null, so the draw neither removed it nor made a pipeline
    // in its place.
    EXPECT_EQ(pass.encode_pipelines.count(VK_FORMAT_R8G8B8A8_UNORM), 1u);
    EXPECT_EQ(pass.encode_pipelines[VK_FORMAT_R8G8B8A8_UNORM], VK_NULL_HANDLE);
}

TEST(Spatial, NisScalesOneToTwoTimesAndSharpnessMapsToStops) {
    NisSpatial nis;
    EXPECT_TRUE(nis.can_scale({1280, 720}, {2560, 1440}));
    // One pixel more than twice the width is already refused. The next two lines refuse a smaller
    // target and an empty source.
    EXPECT_FALSE(nis.can_scale({1280, 720}, {2561, 1440}));
    EXPECT_FALSE(nis.can_scale({1920, 1080}, {1280, 720}));
    EXPECT_FALSE(nis.can_scale({0, 720}, {1280, 720}));
    // The sharpness is held to 0..1 and then mapped to 2 * (1 - sharpness) stops, so 0.5 gives 1
    // stop, -3 counts as 0 and gives 2, and 7 counts as 1 and gives 0. Fewer stops mean a sharper
    // picture.
    for (auto [sharp, stops] :
         {std::pair{1.0f, 0.0f}, {0.5f, 1.0f}, {0.0f, 2.0f}, {-3.0f, 2.0f}, {7.0f, 0.0f}})
        EXPECT_FLOAT_EQ(rcas_stops(sharp), stops) << sharp;
    EXPECT_EQ(truncating_half(1.0f), 0x3C00);
    EXPECT_EQ(truncating_half(0.25f), 0x3400);
    // The largest finite half, 65504: values beyond the range saturate instead of becoming
    // infinity.
    EXPECT_EQ(truncating_half(1e6f), 0x7BFF);
    // Just below 1 + 2^-10, the next half after 1.0; rounding to nearest would give 0x3C01.
    EXPECT_EQ(truncating_half(1.0009765f), 0x3C00); // truncated, not rounded
}

// The choice made for every present: the picture's target size in the window, whether it is
// enlarged, and by which upscaler (NIS within its 1x..2x, else FSR 1, else none).
TEST(OutputScaling, TargetSizeAndUpscalerChoice) {
    struct Case {
        uint32_t in_w, in_h, out_w, out_h;
        Region crop;
        bool keep_aspect, nis, fsr1;
        uint32_t target_w, target_h;
        bool scale;
        SpatialPick pick; // with both upscalers made
    };
    // With the aspect kept, the smaller of the two ratios sets the size: 1280x720 in 1920x1200
    // allows 1.5 across and 1.67 down, so the target is 1920x1080. In the last row 4000x1 shrinks
    // by 40, and its height of 0.025 is raised to 1.
    const Case cases[] = {
        {1280, 720, 2560, 1440, {}, true, true, false, 2560, 1440, true, SpatialPick::nis},
        {1280, 720, 3840, 2160, {}, true, true, false, 3840, 2160, true, SpatialPick::fsr1}, // beyond 2x
        {1280, 720, 2560, 1440, {}, true, false, true, 2560, 1440, true, SpatialPick::fsr1},
        {1280, 720, 1920, 1200, {}, true, false, true, 1920, 1080, true, SpatialPick::fsr1},
        {1280, 720, 1920, 1200, {}, false, false, true, 1920, 1200, true, SpatialPick::fsr1},
        {1280, 720, 1280, 720, {}, true, true, true, 1280, 720, false, SpatialPick::nis},      // at size
        {1920, 1080, 1280, 720, {}, true, true, true, 1280, 720, false, SpatialPick::fsr1},    // smaller
        {1280, 720, 2560, 1440, {}, true, false, false, 2560, 1440, false, SpatialPick::fsr1}, // none chosen
        // A crop at the origin scales its own size; anywhere else nothing scales.
        {1280, 720, 1920, 1080, {0, 0, 960, 540}, true, true, false, 1920, 1080, true, SpatialPick::nis},
        {1280, 720, 1920, 1080, {8, 0, 960, 540}, true, true, false, 1920, 1080, false, SpatialPick::nis},
        // A region without a positive height is no crop.
        {1280, 720, 2560, 1440, {8, 8, 960, 0}, true, true, false, 2560, 1440, true, SpatialPick::nis},
        // A picture far from the window's aspect: at least one pixel high.
        {4000, 1, 100, 100, {}, true, false, true, 100, 1, false, SpatialPick::fsr1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.in_w << "x" << c.in_h << " to " << c.out_w << "x" << c.out_h
                                          << " crop " << c.crop.x << "," << c.crop.width);
        OutputFrame f;
        f.source_width = c.in_w;
        f.source_height = c.in_h;
        f.region = c.crop;
        f.keep_aspect = c.keep_aspect;
        f.nis_wanted = c.nis;
        f.fsr1_wanted = c.fsr1;
        const ScalePlan plan = plan_output_scaling(f, c.out_w, c.out_h);
        EXPECT_EQ(plan.target.width, c.target_w);
        EXPECT_EQ(plan.target.height, c.target_h);
        EXPECT_EQ(plan.scale, c.scale);
        NisSpatial nis;
        // The arguments are NIS wanted, NIS made, NIS able to scale these sizes, and FSR 1 made.
        // The choice is checked even in rows where plan.scale is false, which is why a picture
        // that only shrinks still expects FSR 1: NIS cannot take it, and whether to scale at all
        // is the plan's decision.
        EXPECT_EQ(pick_spatial(c.nis, true, nis.can_scale(plan.source, plan.target), true), c.pick);
    }
    // NIS that could not be made gives way to FSR 1; without FSR 1 the picture is not scaled.
    EXPECT_EQ(pick_spatial(true, false, true, true), SpatialPick::fsr1);
    EXPECT_EQ(pick_spatial(true, false, true, false), SpatialPick::none);
    EXPECT_EQ(pick_spatial(false, true, true, false), SpatialPick::none);
}

TEST_F(OutputPassTest, ConstantPicturesStayConstantAndHdrValuesSurviveTheWrap) {
    struct Case {
        bool nis;
        bool linear;
        float value, tone;
    };
    // The linear cases hold 1000.0, far above the 0..1 range, with a tone factor of 0.1. The
    // upscaler has to give the same 1000.0 back, so whatever range mapping it applies on the way
    // in must be undone on the way out.
    for (const Case& k : {Case{false, false, 0.4f, 1.0f}, Case{true, false, 0.4f, 1.0f},
                          Case{false, true, 1000.0f, 0.1f}, Case{true, true, 1000.0f, 0.1f}}) {
        SCOPED_TRACE(::testing::Message() << (k.nis ? "nis " : "fsr ") << k.value);
        Image& src = source(64, 36, [&](uint32_t, uint32_t) { return Rgb{k.value, k.value, k.value}; });
        // The fixture does not set up NIS itself. This runs for two of the cases on the same
        // object, so the gauges in TearDown also cover the repeated call.
        if (k.nis) {
            ASSERT_TRUE(init_nis(pass.nis, *device));
        }
        // The cast gives both branches the common base class; two different derived types would
        // not compile in one conditional expression.
        SpatialUpscaler& up = k.nis ? static_cast<SpatialUpscaler&>(pass.nis) : pass.fsr1;
        const auto got =
            draw(VK_FORMAT_R16G16B16A16_SFLOAT, 100, 56, [&](VkCommandBuffer cmd, const OutputTarget& t) {
                // The upscale is recorded into the same command buffer ahead of the output draw,
                // which then samples the returned view in the general layout. That view already
                // has the target's 100x56 size, so the draw adds no scaling of its own.
                VkImageView v =
                    up.record(cmd, src.view, {64, 36}, {64, 36}, {100, 56}, k.linear, k.tone, 0.8f);
                ASSERT_TRUE(v);
                record_output(pass, cmd, t, OutputSource{v, 100, 56, {}, VK_IMAGE_LAYOUT_GENERAL}, true,
                              false, EncodeValues{});
            });
        // The allowance of 0.1 percent covers the rounding of half floats: near 0.4 it is 0.0004
        // against a step of 0.00024, and at 1000 it is 1 against a step of 0.5.
        for (size_t i = 0; i < 100 * 56; ++i)
            ASSERT_NEAR(got[i * 4], k.value, k.value * 1e-3f) << i;
    }
}

// Both stages of FSR 1 (EASU, then RCAS on its result) against the images that
// tools/fsr1_reference.py makes from the algorithm's published formulas: a slanted step edge, a
// zone plate, a thin line (upscaled) and a lone brighter texel (1:1, where RCAS sharpens the peak
// to nearly 1 rather than holding it to its neighbours).
TEST_F(OutputPassTest, Fsr1MatchesTheReferenceImagesOfThePublishedAlgorithm) {
    const auto dir = vktest::test_dir() / "fsr1";
    ASSERT_EQ(std::system(("/usr/bin/python3 " FSR1_REFERENCE_PY " '" + dir.string() + "'").c_str()), 0);
    // Each case is a name, the input size, the output size and a sharpness, separated by white
    // space. The name leads to three files of raw floats: the input and the expected result of
    // each stage.
    std::istringstream cases(vktest::read_file(dir / "cases.txt"));
    auto floats = [&](const std::string& name) {
        const std::string bytes = vktest::read_file(dir / name);
        std::vector<float> v(bytes.size() / 4);
        std::memcpy(v.data(), bytes.data(), v.size() * 4);
        return v;
    };
    std::string name;
    uint32_t iw, ih, ow, oh;
    float sharpness;
    int count = 0;
    while (cases >> name >> iw >> ih >> ow >> oh >> sharpness) {
        SCOPED_TRACE(name);
        ++count;
        const std::vector<float> in = floats(name + "_in.f32"), want_easu = floats(name + "_easu.f32"),
                                 want_rcas = floats(name + "_rcas.f32");
        // The loops below index these arrays by the sizes from cases.txt, so a short file has to
        // stop the test here.
        ASSERT_EQ(in.size(), size_t(iw) * ih * 3);
        ASSERT_EQ(want_easu.size(), size_t(ow) * oh * 3);
        Image& src = source(iw, ih, [&](uint32_t x, uint32_t y) {
            const float* p = &in[(size_t(y) * iw + x) * 3];
            return Rgb{p[0], p[1], p[2]};
        });
        Buffer easu_rb, rcas_rb;
        for (Buffer* b : {&easu_rb, &rcas_rb})
            ASSERT_EQ(alloc_buffer(*device, uint64_t(ow) * oh * 8, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                   BUFFER_READBACK, *b),
                      0);
        submit([&](VkCommandBuffer cmd) {
            ASSERT_TRUE(
                pass.fsr1.record(cmd, src.view, {iw, ih}, {iw, ih}, {ow, oh}, false, 1.0f, sharpness));
            // Each stage keeps its result in an image of its own, so both can be copied after a
            // single recording and a difference can be pinned on the stage that caused it.
            for (auto [img, rb] :
                 {std::pair{&pass.fsr1.easu_out, &easu_rb}, {&pass.fsr1.rcas_out, &rcas_rb}}) {
                // The layout stays general on both sides; the barrier is there so that the copy
                // waits for the compute writes and sees them.
                image_barrier(
                    cmd, img->image.image,
                    {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                     VK_ACCESS_2_SHADER_WRITE_BIT | VK_ACCESS_2_SHADER_READ_BIT},
                    {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT});
                VkBufferImageCopy r{};
                r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                r.imageExtent = {ow, oh, 1};
                vk_entry_points.vkCmdCopyImageToBuffer(cmd, img->image.image, VK_IMAGE_LAYOUT_GENERAL,
                                                       rb->buffer, 1, &r);
            }
        });
        for (auto [rb, want, stage] :
             {std::tuple{&easu_rb, &want_easu, "easu"}, {&rcas_rb, &want_rcas, "rcas"}}) {
            invalidate_buffer(*device, *rb);
            const auto* px = static_cast<const uint16_t*>(rb->mapped);
            double worst = 0;
            size_t worst_at = 0;
            for (size_t i = 0; i < size_t(ow) * oh; ++i)
                for (int c = 0; c < 3; ++c) {
                    // The readback has four channels per pixel and the reference three, hence the
                    // two strides; alpha is not compared.
                    const double d =
                        std::fabs(double(half_to_f(px[i * 4 + size_t(c)])) - (*want)[i * 3 + size_t(c)]);
                    if (d > worst) worst = d, worst_at = i;
                }
            std::printf("%s %s: largest difference %.5f at (%zu, %zu)\n", name.c_str(), stage, worst,
                        worst_at % ow, worst_at / ow);
            // One step of an 8-bit channel. The source was truncated to halves, which costs less
            // than 0.0005 below 1.0, so most of the allowance of about 0.0039 is left for the
            // shader's arithmetic.
            EXPECT_LE(worst, 1.0 / 255.0)
                << stage << " at (" << worst_at % ow << ", " << worst_at / ow << ")";
            free_buffer(*device, *rb);
        }
    }
    // The loop ends quietly at the first line it cannot parse, or at once for an empty list, so
    // the number of cases is checked as well.
    EXPECT_EQ(count, 4);
}

TEST_F(OutputPassTest, Fsr1OnTheWizardStaysNearLanczos) {
    const auto dir = vktest::test_dir();
    const std::string in = (dir / "wizard.rgba").string(), ref = (dir / "lanczos.rgba").string();
    // wizard: is a picture built into ImageMagick, 480x640, so the test needs no image file of its
    // own. The exclamation mark in the resize below forces exactly 720x960, which is 1.5 times in
    // both directions.
    ASSERT_EQ(std::system(("convert wizard: -depth 8 rgba:'" + in + "'").c_str()), 0);
    ASSERT_EQ(
        std::system(("convert wizard: -filter Lanczos -resize 720x960! -depth 8 rgba:'" + ref + "'").c_str()),
        0);
    const std::string px = vktest::read_file(in), want = vktest::read_file(ref);
    ASSERT_EQ(px.size(), 480u * 640 * 4);
    ASSERT_EQ(want.size(), 720u * 960 * 4);
    Image& src = upload(480, 640, VK_FORMAT_R8G8B8A8_UNORM, px.data(), px.size());
    const uint32_t w = 720, h = 960;
    Buffer easu_rb, rcas_rb;
    ASSERT_EQ(alloc_buffer(*device, uint64_t(w) * h * 8, VK_BUFFER_USAGE_TRANSFER_DST_BIT, BUFFER_READBACK,
                           easu_rb),
              0);
    ASSERT_EQ(alloc_buffer(*device, uint64_t(w) * h * 8, VK_BUFFER_USAGE_TRANSFER_DST_BIT, BUFFER_READBACK,
                           rcas_rb),
              0);
    submit([&](VkCommandBuffer cmd) {
        ASSERT_TRUE(pass.fsr1.record(cmd, src.view, {480, 640}, {480, 640}, {w, h}, false, 1.0f, 0.8f));
        for (auto [img, rb] : {std::pair{&pass.fsr1.easu_out, &easu_rb}, {&pass.fsr1.rcas_out, &rcas_rb}}) {
            // Makes the compute results available to the copy; without it the copy could read the
            // images before the shaders have finished writing them.
            image_barrier(
                cmd, img->image.image,
                {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                 VK_ACCESS_2_SHADER_WRITE_BIT},
                {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT});
            VkBufferImageCopy r{};
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            r.imageExtent = {w, h, 1};
            vk_entry_points.vkCmdCopyImageToBuffer(cmd, img->image.image, VK_IMAGE_LAYOUT_GENERAL, rb->buffer,
                                                   1, &r);
        }
    });
    invalidate_buffer(*device, easu_rb);
    invalidate_buffer(*device, rcas_rb);
    // Reads one channel straight from the mapped buffer, so the buffers must not be freed until
    // the sum below is complete.
    auto channel = [&](const Buffer& b, uint32_t x, uint32_t y, int c) {
        return half_to_f(static_cast<const uint16_t*>(b.mapped)[(size_t(y) * w + x) * 4 + c]);
    };
    double se = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // The result is scaled to 0..255 but neither rounded nor clamped, so overshoot
                // counts as error. The cast to uint8_t matters because the file was read into a
                // string: where char is signed, a code of 200 would read as -56.
                const double d = double(channel(rcas_rb, x, y, c)) * 255.0 -
                                 double(uint8_t(want[(size_t(y) * w + x) * 4 + c]));
                se += d * d;
            }
    free_buffer(*device, easu_rb);
    free_buffer(*device, rcas_rb);
    // The mean runs over the three colour channels of every pixel. The floor of 35 dB corresponds
    // to a mean squared error of about 20.6, or roughly 4.5 codes of 255 on average.
    const double psnr = 10.0 * std::log10(255.0 * 255.0 / (se / (double(w) * h * 3)));
    std::printf("FSR 1 against Lanczos: PSNR %.2f dB\n", psnr);
    EXPECT_GT(psnr, PSNR_FLOOR);
}

} // namespace
