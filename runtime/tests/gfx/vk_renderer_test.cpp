// The renderer's offscreen path end to end: frames through the present pass, screenshots read
// back, written as PNG by the one writer and decoded again by Python's own zlib.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "gfx/picture/screenshot_writer.h"
#include "gfx/present_blit.h"
#include "gfx/vk_entry_points.h"
#include "gfx/vk_renderer.h"
#include "platform/process.h"
#include "vk_test_support.h"

using namespace zelk::gfx;

namespace {

// Four bytes in the order of VK_FORMAT_R8G8B8A8_UNORM, so mapped staging memory and screenshot
// bytes can be read and written as this type directly.
struct Rgba {
    uint8_t r, g, b, a;
};

// Python decodes the PNG; the raw pixels come back through a file.
bool decode_with_python(const std::filesystem::path& png, uint32_t* w, uint32_t* h, std::vector<uint8_t>* pixels) {
    // The raw file starts with width and height, four bytes each in the host's byte order,
    // followed by tightly packed RGBA. A 1280x720 picture gives 8 + 3,686,400 bytes.
    auto raw = png.string() + ".raw";
    std::string cmd = std::string("python3 ") + PNG_PIXELS_PY + " '" + png.string() + "' '" + raw + "'";
    if (std::system(cmd.c_str()) != 0) return false;
    std::string bytes = vktest::read_file(raw);
    // Without this check the two copies below could read past the end of a short or empty file.
    if (bytes.size() < 8) return false;
    std::memcpy(w, bytes.data(), 4);
    std::memcpy(h, bytes.data() + 4, 4);
    pixels->assign(bytes.begin() + 8, bytes.end());
    // Widening before the multiplication keeps the product out of 32-bit arithmetic. A truncated
    // picture fails here, before a caller indexes into it.
    return pixels->size() == static_cast<size_t>(*w) * *h * 4;
}

// A source texture with its own upload: each pixel from a function of (x, y).
struct Source {
    // Kept for the destructor, so the device must outlive the Source. In the tests a Source is a
    // local of the test body and is gone before TearDown releases the device.
    Device* device = nullptr;
    Image image;
    Buffer staging;
    uint32_t w = 0, h = 0;
    bool uploaded = false;
    Source(Device& d, uint32_t width, uint32_t height, Rgba (*fn)(uint32_t, uint32_t, uint32_t, uint32_t)) : device(&d), w(width), h(height) {
        ImageDesc desc;
        desc.format = VK_FORMAT_R8G8B8A8_UNORM;
        desc.width = w;
        desc.height = h;
        desc.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        EXPECT_EQ(alloc_image(d, desc, image), 0);
        EXPECT_EQ(alloc_buffer(d, uint64_t{w} * h * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, BUFFER_UPLOAD, staging), 0);
        // Rows are written without padding, which is what the copy region's zero row length means
        // to Vulkan.
        auto* p = static_cast<Rgba*>(staging.mapped);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) p[y * w + x] = fn(x, y, w, h);
        // Makes the CPU's writes visible to the GPU even where the mapped memory is not coherent.
        flush_buffer(d, staging);
    }
    ~Source() {
        free_buffer(*device, staging);
        free_image(*device, image);
    }
    // Records the upload on first use; the image is left in shader-read layout.
    void record_upload(VkCommandBuffer cmd) {
        // The flag is set when the copy is recorded, not when it has run. If that command buffer
        // is never executed, the image stays without contents and no later call repeats the
        // upload.
        if (uploaded) return;
        uploaded = true;
        // Leaving from the undefined layout discards old contents, which is fine because the copy
        // overwrites the whole image.
        image_barrier(cmd, image.image, {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, 0},
                      {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT});
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {w, h, 1};
        vk_entry_points.vkCmdCopyBufferToImage(cmd, staging.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        // The copy must finish, and its writes become visible, before the present pass in the same
        // command buffer samples the image.
        image_barrier(cmd, image.image, {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT},
                      {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT});
    }
};

// In a 64x36 picture the split lies at x = 32 and y = 18, so (31, 17) is red and (32, 18) is grey.
// No quadrant is black, which lets the letterbox checks tell picture from bar.
Rgba quadrants(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    const bool right = x >= w / 2, bottom = y >= h / 2;
    if (!right && !bottom) return {255, 0, 0, 255};
    if (right && !bottom) return {0, 255, 0, 255};
    if (!right) return {0, 0, 255, 255};
    return {77, 77, 77, 255};
}

// The products wrap at 256: x = 37 gives 259, stored as 3. Since 7 and 13 are odd, no two columns
// share a red value and no two rows a green one at the sizes used here, so a shift by a single
// pixel is noticed.
Rgba gradient(uint32_t x, uint32_t y, uint32_t, uint32_t) {
    return {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 13), static_cast<uint8_t>(x ^ y), 255};
}

class RendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_path = vktest::open_test_log();
        device = vktest::make_device();
        ASSERT_TRUE(device);
    }
    void TearDown() override {
        // The renderer goes first because it uses the device, and the statistics are read after
        // that so errors raised by its teardown count too. The device can be null here, as
        // TearDown also runs when SetUp failed.
        renderer.reset();
        if (device) {
            const ValidationStats v = validation_stats(*device);
            EXPECT_EQ(v.errors, 0u) << v.first_error;
        }
        vktest::release(device);
    }
    void make(uint32_t w, uint32_t h) {
        RendererConfig c;
        c.offscreen_width = w;
        c.offscreen_height = h;
        std::string error;
        create_renderer(renderer, device.get(), c, &error);
        ASSERT_TRUE(renderer) << error;
    }
    // One frame with the source presented; the screenshot's pixels when asked for.
    std::vector<uint8_t> frame(Source& src, PresentSource how, bool shot) {
        // The settings arrive by value, so the caller's crop, flip and aspect choices survive from
        // one call to the next while the image fields are filled in here.
        how.image = src.image.image;
        how.width = src.w;
        how.height = src.h;
        how.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        std::vector<uint8_t> pixels;
        uint32_t w = 0, h = 0;
        if (shot) {
            // The request hands out pointers to locals of this function, so present_frame has to
            // fill them before it returns. The pending flag is raised last, once all three targets
            // are in place.
            std::lock_guard<std::mutex> lock(renderer->shot.mutex);
            renderer->shot.pixels = &pixels;
            renderer->shot.width = &w;
            renderer->shot.height = &h;
            renderer->shot.pending.store(true);
        }
        FrameInfo info;
        EXPECT_TRUE(acquire_frame(*renderer, &info));
        if (!src.uploaded) {
            // The first use of the source still needs a defined layout to leave from.
            src.record_upload(info.cmd);
        }
        record_present_blit(info.cmd, how, info.image, info.width, info.height);
        present_frame(*renderer, nullptr);
        if (shot) EXPECT_EQ(w, info.width);
        return pixels;
    }
    std::filesystem::path log_path;
    std::unique_ptr<Device> device;
    RendererOwner renderer;
};

// Rows are packed without padding: in an 84-wide picture (10, 1) starts at byte (84 + 10) * 4 =
// 376. There is no bounds check, so callers compare sizes first or stay inside a known one.
Rgba at(const std::vector<uint8_t>& p, uint32_t w, uint32_t x, uint32_t y) {
    Rgba c;
    std::memcpy(&c, p.data() + (static_cast<size_t>(y) * w + x) * 4, 4);
    return c;
}
bool same(Rgba a, Rgba b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

} // namespace

TEST(PresentRect, LetterboxAndStretchTable) {
    struct Case {
        uint32_t sw, sh, dw, dh;
        bool keep;
        PresentRect want;
    } cases[] = {
        {1280, 720, 2520, 1080, true, {300, 0, 1920, 1080}}, // 16:9 on 21:9: bars left and right
        {1280, 720, 1280, 1024, true, {0, 152, 1280, 720}},  // 16:9 on 5:4: bars above and below
        {1280, 720, 1920, 1080, true, {0, 0, 1920, 1080}},   // same aspect: no bars
        {1280, 720, 2520, 1080, false, {0, 0, 2520, 1080}},  // off stretches
    };
    for (const Case& c : cases) {
        // In the first row the height limits the scale to 1080 / 720 = 1.5, so the width becomes
        // 1920 and the remaining 600 pixels split into two bars of 300. In the second the width
        // limits it to 1, leaving 304 rows, or 152 above and below.
        PresentRect r = present_rect(c.sw, c.sh, c.dw, c.dh, c.keep);
        EXPECT_EQ(r.x, c.want.x);
        EXPECT_EQ(r.y, c.want.y);
        EXPECT_EQ(r.width, c.want.width);
        EXPECT_EQ(r.height, c.want.height);
    }
}

TEST(PresentModes, NamesParseInAnyCaseAndFallBack) {
    // Starts at a value that is none of the modes, so the check for 2 proves the parser wrote to
    // it.
    uint8_t m = 9;
    EXPECT_TRUE(parse_present_mode("MAILBOX", &m));
    EXPECT_EQ(m, 2);
    EXPECT_FALSE(parse_present_mode("vsync", &m));
    EXPECT_STREQ(present_mode_name(1), "fifo_relaxed");
    EXPECT_STREQ(present_mode_name(200), "?");
    Renderer r;
    // A bare Renderer with a hand-written mode list is enough to test the choice without a window
    // or surface.
    r.headless = false;
    r.surface_modes = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR};
    EXPECT_EQ(choose_present_mode(r, 2), 3); // mailbox missing: immediate
    EXPECT_EQ(choose_present_mode(r, 1), 0); // fifo_relaxed missing: fifo
    r.surface_modes = {VK_PRESENT_MODE_FIFO_KHR};
    // With immediate missing too, the choice ends at fifo, the one mode Vulkan requires every
    // surface to support.
    EXPECT_EQ(choose_present_mode(r, 3), 0);
}

TEST_F(RendererTest, FramesInFlightSettingIsClampedToOneToThree) {
    for (auto [text, slots] : {std::pair{"0", 1u}, {"1", 1u}, {"2", 2u}, {"7", 3u}}) {
        // The variable has to be set before make(), as each renderer is built under the value in
        // force at that time.
        zelk::platform::set_env("ZELK_GFX_FRAMES_IN_FLIGHT", text);
        make(64, 36);
        EXPECT_EQ(renderer->slots.size(), slots) << text;
        // There is one more offscreen image than there are slots: "7" is clamped to 3 slots and
        // gives 4 images.
        EXPECT_EQ(renderer->images.size(), slots + 1) << text;
        renderer.reset();
    }
    // The environment belongs to the whole process, so a leftover value would change the renderers
    // of later tests.
    zelk::platform::unset_env("ZELK_GFX_FRAMES_IN_FLIGHT");
}

TEST_F(RendererTest, PresentPassOnOffscreenTargets) {
    // 1:1 copies exactly; letterbox on 21:9 gives bars of the computed width; flip and crop.
    Source src(*device, 64, 36, gradient);
    make(64, 36);
    PresentSource how;
    std::vector<uint8_t> exact = frame(src, how, true);
    ASSERT_EQ(exact.size(), 64u * 36 * 4);
    for (uint32_t y = 0; y < 36; ++y)
        for (uint32_t x = 0; x < 64; ++x) ASSERT_TRUE(same(at(exact, 64, x, y), gradient(x, y, 64, 36))) << x << "," << y;

    // Output row 0 must now show source row 35. Steps of 5 and 3 sample the picture, since the
    // exact copy was already checked in full.
    how.flip_y = true;
    std::vector<uint8_t> flipped = frame(src, how, true);
    for (uint32_t y = 0; y < 36; y += 5)
        for (uint32_t x = 0; x < 64; x += 3) ASSERT_TRUE(same(at(flipped, 64, x, y), gradient(x, 35 - y, 64, 36)));

    how.flip_y = false;
    // The crop has the size of the new 32x18 target, so pixels still map one to one: output (0, 0)
    // is source (16, 9), which is {112, 117, 25}.
    how.crop = {16, 9, 32, 18};
    how.keep_aspect = false;
    // The target size is fixed per renderer, so a new one is made. The source keeps its contents
    // and layout and is not uploaded again.
    renderer.reset();
    make(32, 18);
    std::vector<uint8_t> cropped = frame(src, how, true);
    for (uint32_t y = 0; y < 18; ++y)
        for (uint32_t x = 0; x < 32; ++x) ASSERT_TRUE(same(at(cropped, 32, x, y), gradient(x + 16, y + 9, 64, 36)));

    renderer.reset();
    make(84, 36); // 21:9
    how.crop = {};
    how.keep_aspect = true;
    Source quads(*device, 64, 36, quadrants);
    std::vector<uint8_t> boxed = frame(quads, how, true);
    const PresentRect r = present_rect(64, 36, 84, 36, true);
    // (84 - 64) / 2 = 10, so the picture covers columns 10 to 73. The loop checks both bars in
    // full and then the picture's outermost columns, which catches bars that are one pixel too
    // wide.
    ASSERT_EQ(r.x, 10);
    const Rgba black{0, 0, 0, 255};
    for (uint32_t y = 0; y < 36; ++y) {
        for (uint32_t x = 0; x < 10; ++x) ASSERT_TRUE(same(at(boxed, 84, x, y), black)) << x;
        for (uint32_t x = 74; x < 84; ++x) ASSERT_TRUE(same(at(boxed, 84, x, y), black)) << x;
        EXPECT_FALSE(same(at(boxed, 84, 10, y), black));
        EXPECT_FALSE(same(at(boxed, 84, 73, y), black));
    }
    how.keep_aspect = false;
    std::vector<uint8_t> stretched = frame(quads, how, true);
    for (uint32_t y = 0; y < 36; ++y) EXPECT_FALSE(same(at(stretched, 84, 0, y), black));
}

TEST_F(RendererTest, ScreenshotFilesDecodeInPythonAndOneWriterServesThemAll) {
    Source quads(*device, 320, 180, quadrants);
    make(1280, 720);
    const auto dir = vktest::test_dir();
    const uint64_t gauges_before = static_cast<uint64_t>(vktest::gauge("vk.fences"));
    PresentSource how;
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 12; ++i) {
        auto path = dir / ("shot_" + std::to_string(i) + ".png");
        std::filesystem::remove(path);
        // The request is placed before the frame it should capture, and the loop doesn't wait for
        // the file, so several pictures can be queued at once.
        request_screenshot(*renderer, path.string());
        files.push_back(path);
        frame(quads, how, false);
    }
    // Files may be read only after this, when nothing is pending any more.
    drain_screenshots(*renderer);
    EXPECT_EQ(pending_screenshots(), 0u);
    EXPECT_EQ(renderer->writer->threads_started(), 1u);
    EXPECT_EQ(renderer->stats.screenshots, 12u);
    for (const auto& f : files) {
        // A leftover temporary name would mean that a picture was not finished.
        EXPECT_FALSE(std::filesystem::exists(f.string() + ".tmp"));
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> px;
        ASSERT_TRUE(decode_with_python(f, &w, &h, &px)) << f;
        ASSERT_EQ(w, 1280u);
        ASSERT_EQ(h, 720u);
        // The four points are the centres of the quadrants after scaling by 4, far from the
        // borders where filtering could blend two colours.
        EXPECT_TRUE(same(at(px, w, 320, 180), Rgba{255, 0, 0, 255}));
        EXPECT_TRUE(same(at(px, w, 960, 180), Rgba{0, 255, 0, 255}));
        EXPECT_TRUE(same(at(px, w, 320, 540), Rgba{0, 0, 255, 255}));
        EXPECT_TRUE(same(at(px, w, 960, 540), Rgba{77, 77, 77, 255}));
    }
    EXPECT_NE(vktest::log_text(log_path).find("screenshot 1280x720 written to"), std::string::npos);
    (void)gauges_before;
}

TEST_F(RendererTest, TeardownRestoresGaugesAndAReplacedRendererKeepsTheCurrentDevice) {
    const char* names[] = {"vk.fences", "vk.semaphores", "vk.command_pools", "vk.command_buffers", "vk.images", "vk.query_pools"};
    std::vector<int64_t> before;
    // The gauges are compared with their values before the first renderer, because the device and
    // anything else alive may already hold objects of these kinds.
    for (const char* n : names) before.push_back(vktest::gauge(n));
    make(64, 36);
    // Moving the owner empties the member, so make() can build a second renderer on the same
    // device while the first still lives.
    RendererOwner first = std::move(renderer);
    make(64, 36);
    EXPECT_EQ(renderer_current_device(), device.get());
    first.reset(); // the old renderer goes while the new one lives
    EXPECT_EQ(renderer_current_device(), device.get());
    renderer.reset();
    EXPECT_EQ(renderer_current_device(), nullptr);
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(vktest::gauge(names[i]), before[i]) << names[i];
}

namespace {
PFN_vkQueueSubmit2 g_real_submit = nullptr;
int g_fail_submits = 0;
VKAPI_ATTR VkResult VKAPI_CALL failing_submit(VkQueue q, uint32_t n, const VkSubmitInfo2* s, VkFence f) {
    // Only submits that carry a command buffer use up a planned failure; one without goes to the
    // real function and leaves the count alone.
    if (g_fail_submits > 0 && s->commandBufferInfoCount > 0) {
        --g_fail_submits;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return g_real_submit(q, n, s, f);
}
} // namespace

TEST_F(RendererTest, AFailedSubmitKeepsTheSlotBalancedAndTheNextFramesGoOn) {
    Source src(*device, 64, 36, gradient);
    make(64, 36);
    PresentSource how;
    // A normal frame comes first so that the source's upload has really been submitted. Lost with
    // the failing submit, it would not be recorded again.
    frame(src, how, false);
    // The real entry must be saved before the override is installed, because failing_submit
    // forwards through it.
    g_real_submit = vk_entry_points.vkQueueSubmit2;
    g_fail_submits = 1;
    override_vk_entry("vkQueueSubmit2", reinterpret_cast<PFN_vkVoidFunction>(&failing_submit));
    frame(src, how, false);
    for (int i = 0; i < 4; ++i) frame(src, how, false); // each slot's fence was signalled: no 1 s waits
    // The override affects the shared entry table, so it is removed before the checks and can't
    // reach later tests.
    clear_vk_entry_overrides();
    // Zero shows that the planned failure really happened, without which the other checks would
    // prove nothing.
    EXPECT_EQ(g_fail_submits, 0);
    EXPECT_EQ(renderer->stats.skipped, 0u);
    EXPECT_NE(vktest::log_text(log_path).find("vkQueueSubmit2 failed"), std::string::npos);
    // The source is destroyed when the body ends, before TearDown resets the renderer, so the GPU
    // must have finished with its image.
    wait_idle(*device);
}
