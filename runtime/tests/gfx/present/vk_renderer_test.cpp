// The renderer's offscreen path end to end: frames through the present pass, screenshots read
// back, written as PNG by the one writer and decoded again by Python's own zlib.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "gfx/output/picture/screenshot_writer.h"
#include "gfx/present/present_blit.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/support/present_test_support.h"
#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_failure.h"
#include "platform/process.h"

using namespace zelk::gfx;
using namespace vktest;

namespace {

// Each test gets its own log and device, and makes its own renderer through make(), because the
// offscreen size is given at creation and differs between tests. Frames go out through frame(),
// which returns the pixels when a shot is asked for. A validation error anywhere in a test fails
// it at teardown, even when all its pixel checks passed.
class RendererTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_path = vktest::open_test_log();
        device = vktest::make_device();
        ASSERT_TRUE(device);
    }
    void TearDown() override {
        // The renderer was built on the device, so it goes first. The validation counters are read
        // after that, so mistakes made while destroying it count too, and before release() takes
        // the device away. The device is null when SetUp failed, and then there is nothing to
        // read.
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
    std::vector<uint8_t> frame(Source& src, PresentSource how, bool shot) {
        return present_source(*renderer, src, how, shot);
    }
    static bool decode_with_python(const std::filesystem::path& png, uint32_t* w, uint32_t* h,
                                   std::vector<uint8_t>* pixels) {
        return decode_raw_with_python(PNG_PIXELS_PY, png, w, h, pixels);
    }
    std::filesystem::path log_path;
    std::unique_ptr<Device> device;
    RendererOwner renderer;
};

} // namespace

// With the aspect kept, the smaller of the two scales wins and the rest is split evenly. 1280x720
// on 2520x1080 scales by min(1.97, 1.5) = 1.5 to 1920x1080, leaving (2520 - 1920) / 2 = 300 on
// each side. On 1280x1024 the scale is 1, leaving (1024 - 720) / 2 = 152 above and below.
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
        PresentRect r = present_rect(c.sw, c.sh, c.dw, c.dh, c.keep);
        EXPECT_EQ(r.x, c.want.x);
        EXPECT_EQ(r.y, c.want.y);
        EXPECT_EQ(r.width, c.want.width);
        EXPECT_EQ(r.height, c.want.height);
    }
}

// The game's crop names its texture's texels: an image made at a render scale is cropped in its
// own texels, and a crop reaching past the image never blits outside it.
TEST(PresentRect, CropsFollowTheRenderScaleAndStayInsideTheImage) {
    // The crop is multiplied by the scale first and then cut to the image. {48, 0, 32, 36} would
    // end at column 80 of 64, so 16 columns remain; {-8, -4, 24, 20} ends at (16, 16) and starts
    // again at the origin. An empty result is the all-zero rectangle, which stands for the whole
    // image and not for an empty blit.
    struct Case {
        int32_t crop[4];
        float scale;
        uint32_t w, h;
        PresentRect want;
    } cases[] = {
        {{16, 9, 32, 18}, 1.0f, 64, 36, {16, 9, 32, 18}},
        {{16, 9, 32, 18}, 2.0f, 128, 72, {32, 18, 64, 36}},    // the same part of a 2x image
        {{0, 0, 1280, 720}, 0.5f, 640, 360, {0, 0, 640, 360}}, // the whole texture at half scale
        {{48, 0, 32, 36}, 1.0f, 64, 36, {48, 0, 16, 36}},      // past the right edge: clipped
        {{-8, -4, 24, 20}, 1.0f, 64, 36, {0, 0, 16, 16}},      // before the origin: clipped
        {{70, 0, 10, 10}, 1.0f, 64, 36, {0, 0, 0, 0}},         // nothing of the image: all of it
        {{4, 4, 0, 10}, 1.0f, 64, 36, {0, 0, 0, 0}},           // no width: all of it
    };
    for (const Case& c : cases) {
        const PresentRect r = image_crop(c.crop, c.scale, c.w, c.h);
        EXPECT_EQ(r.x, c.want.x) << c.crop[0] << " at " << c.scale;
        EXPECT_EQ(r.y, c.want.y) << c.crop[1] << " at " << c.scale;
        EXPECT_EQ(r.width, c.want.width) << c.crop[2] << " at " << c.scale;
        EXPECT_EQ(r.height, c.want.height) << c.crop[3] << " at " << c.scale;
    }
}

TEST(PresentModes, NamesParseInAnyCaseAndFallBack) {
    // 9 is not a mode the test expects, so the 2 checked below must have been written by the
    // parser.
    uint8_t m = 9;
    EXPECT_TRUE(parse_present_mode("MAILBOX", &m));
    EXPECT_EQ(m, 2);
    EXPECT_FALSE(parse_present_mode("vsync", &m));
    EXPECT_STREQ(present_mode_name(1), "fifo_relaxed");
    EXPECT_STREQ(present_mode_name(200), "?");
    // A bare Renderer without a device is enough here: the choice is made from the modes listed in
    // surface_modes. The numbers are the settings' own (0 fifo, 1 fifo_relaxed, 2 mailbox, 3
    // immediate), not the values of VkPresentModeKHR.
    Renderer r;
    r.headless = false;
    r.surface_modes = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR};
    EXPECT_EQ(choose_present_mode(r, 2), 3); // mailbox missing: immediate
    EXPECT_EQ(choose_present_mode(r, 1), 0); // fifo_relaxed missing: fifo
    // With fifo alone on offer, immediate has to fall back to it as well. Vulkan requires a
    // surface to support fifo, so this fallback can end there.
    r.surface_modes = {VK_PRESENT_MODE_FIFO_KHR};
    EXPECT_EQ(choose_present_mode(r, 3), 0);
}

TEST_F(RendererTest, FramesInFlightSettingIsClampedToOneToThree) {
    for (auto [text, slots] : {std::pair{"0", 1u}, {"1", 1u}, {"2", 2u}, {"7", 3u}}) {
        // The variable has to be set before make(), since the slots are built with the renderer.
        // "0" is raised to 1 and "7" lowered to 3, and there is one offscreen image more than
        // there are slots, so "7" gives 3 slots and 4 images.
        zelk::platform::set_env("ZELK_GFX_FRAMES_IN_FLIGHT", text);
        make(64, 36);
        EXPECT_EQ(renderer->slots.size(), slots) << text;
        EXPECT_EQ(renderer->images.size(), slots + 1) << text;
        renderer.reset();
    }
    // The environment belongs to the whole process, so a value left behind would change the slot
    // count of later tests.
    zelk::platform::unset_env("ZELK_GFX_FRAMES_IN_FLIGHT");
}

TEST_F(RendererTest, PresentPassOnOffscreenTargets) {
    // 1:1 copies exactly; letterbox on 21:9 gives bars of the computed width; flip and crop.
    Source src(*device, 64, 36, gradient);
    make(64, 36);
    PresentSource how;
    std::vector<uint8_t> exact = frame(src, how, true);
    ASSERT_EQ(exact.size(), 64u * 36 * 4);
    // Source and target are both 64x36, so no filtering takes part and each pixel must match
    // exactly.
    for (uint32_t y = 0; y < 36; ++y)
        for (uint32_t x = 0; x < 64; ++x)
            ASSERT_TRUE(same(at(exact, 64, x, y), gradient(x, y, 64, 36))) << x << "," << y;

    // Row y must now show source row 35 - y, so row 0 shows row 35. A sparse grid is enough,
    // because the full 1:1 copy was already checked above.
    how.flip_y = true;
    std::vector<uint8_t> flipped = frame(src, how, true);
    for (uint32_t y = 0; y < 36; y += 5)
        for (uint32_t x = 0; x < 64; x += 3)
            ASSERT_TRUE(same(at(flipped, 64, x, y), gradient(x, 35 - y, 64, 36)));

    how.flip_y = false;
    // The 32x18 crop goes to a 32x18 target, so it is still a 1:1 copy: pixel (0, 0) must be
    // source texel (16, 9), and any error in the offset shows up as a wrong gradient value.
    how.crop = {16, 9, 32, 18};
    how.keep_aspect = false;
    // The target size is fixed when the renderer is made, so a new size needs a new renderer.
    renderer.reset();
    make(32, 18);
    std::vector<uint8_t> cropped = frame(src, how, true);
    for (uint32_t y = 0; y < 18; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            ASSERT_TRUE(same(at(cropped, 32, x, y), gradient(x + 16, y + 9, 64, 36)));

    renderer.reset();
    make(84, 36); // 21:9
    how.crop = {};
    how.keep_aspect = true;
    // The quadrant colours contain no black, unlike a picture that might have dark edges, so a
    // black pixel can only be a bar.
    Source quads(*device, 64, 36, quadrants);
    std::vector<uint8_t> boxed = frame(quads, how, true);
    // The target is as high as the source, so the scale is 1 and the bars are (84 - 64) / 2 = 10
    // wide: columns 0 to 9 and 74 to 83. Columns 10 and 73 are the picture's first and last, so
    // checking both sides of each border catches a shift of a single column.
    const PresentRect r = present_rect(64, 36, 84, 36, true);
    ASSERT_EQ(r.x, 10);
    const Rgba black{0, 0, 0, 255};
    for (uint32_t y = 0; y < 36; ++y) {
        for (uint32_t x = 0; x < 10; ++x)
            ASSERT_TRUE(same(at(boxed, 84, x, y), black)) << x;
        for (uint32_t x = 74; x < 84; ++x)
            ASSERT_TRUE(same(at(boxed, 84, x, y), black)) << x;
        EXPECT_FALSE(same(at(boxed, 84, 10, y), black));
        EXPECT_FALSE(same(at(boxed, 84, 73, y), black));
    }
    // Stretched, the same picture fills all 84 columns, so column 0, a bar a moment ago, must now
    // hold colour.
    how.keep_aspect = false;
    std::vector<uint8_t> stretched = frame(quads, how, true);
    for (uint32_t y = 0; y < 36; ++y)
        EXPECT_FALSE(same(at(stretched, 84, 0, y), black));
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
        // A file left by an earlier run would pass for a fresh one, so it is removed before the
        // request.
        std::filesystem::remove(path);
        // The request comes before the frame that serves it. frame() itself is called without a
        // shot, so the files come from the request queue alone.
        request_screenshot(*renderer, path.string());
        files.push_back(path);
        frame(quads, how, false);
    }
    // The files are written on the writer's own thread, so they may be read only after the drain.
    // One thread started for twelve files shows that the writer is reused and not made anew for
    // each.
    drain_screenshots(*renderer);
    EXPECT_EQ(pending_screenshots(), 0u);
    EXPECT_EQ(renderer->writer->threads_started(), 1u);
    EXPECT_EQ(renderer->stats.screenshots, 12u);
    for (const auto& f : files) {
        // No .tmp file may remain beside a finished picture.
        EXPECT_FALSE(std::filesystem::exists(f.string() + ".tmp"));
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> px;
        ASSERT_TRUE(decode_with_python(f, &w, &h, &px)) << f;
        ASSERT_EQ(w, 1280u);
        ASSERT_EQ(h, 720u);
        // The 320x180 source is scaled by 4 to 1280x720, and each sample is the centre of one
        // quadrant, far from the edges where filtering could mix two colours.
        EXPECT_TRUE(same(at(px, w, 320, 180), Rgba{255, 0, 0, 255}));
        EXPECT_TRUE(same(at(px, w, 960, 180), Rgba{0, 255, 0, 255}));
        EXPECT_TRUE(same(at(px, w, 320, 540), Rgba{0, 0, 255, 255}));
        EXPECT_TRUE(same(at(px, w, 960, 540), Rgba{77, 77, 77, 255}));
    }
    EXPECT_NE(vktest::log_text(log_path).find("screenshot 1280x720 written to"), std::string::npos);
    // Files asked for before the present that serves the first wait their turn, one a present:
    // none replaces another (a harness on a slow machine asks faster than frames come).
    std::vector<std::filesystem::path> queued;
    for (int i = 0; i < 3; ++i) {
        queued.push_back(dir / ("queued_" + std::to_string(i) + ".png"));
        std::filesystem::remove(queued.back());
        request_screenshot(*renderer, queued.back().string());
    }
    // Three requests need three presents. After the first two, one or more are still waiting; the
    // third empties the queue, and the count goes from 12 to 15.
    for (int i = 0; i < 2; ++i) {
        frame(quads, how, false);
        EXPECT_TRUE(screenshot_pending(*renderer)) << "after present " << i;
    }
    frame(quads, how, false);
    EXPECT_FALSE(screenshot_pending(*renderer));
    drain_screenshots(*renderer);
    EXPECT_EQ(pending_screenshots(), 0u);
    EXPECT_EQ(renderer->stats.screenshots, 15u);
    for (const auto& f : queued)
        EXPECT_TRUE(std::filesystem::exists(f)) << f;
    EXPECT_EQ(vktest::log_text(log_path).find("it is not written"), std::string::npos);
    (void)gauges_before;
}

TEST_F(RendererTest, TeardownRestoresGaugesAndARendererReplacedTwiceKeepsTheCurrentDevice) {
    const char* names[] = {"vk.fences",          "vk.semaphores", "vk.command_pools",
                           "vk.command_buffers", "vk.images",     "vk.query_pools"};
    // The gauges are read once the device exists but before any renderer does, so the device's own
    // objects are in both readings and only what a renderer leaves behind makes a difference.
    std::vector<int64_t> before;
    for (const char* n : names)
        before.push_back(vktest::gauge(n));
    // Replaced twice: each old renderer goes while its successor lives.
    make(64, 36);
    for (int i = 0; i < 2; ++i) {
        // Moving the owner out keeps the old renderer alive while make() builds the next. When the
        // old one then goes, it must not clear the current device its successor has set; only the
        // end of the last renderer does that.
        RendererOwner old = std::move(renderer);
        make(64, 36);
        EXPECT_EQ(renderer_current_device(), device.get());
        old.reset();
        EXPECT_EQ(renderer_current_device(), device.get()) << i;
    }
    renderer.reset();
    EXPECT_EQ(renderer_current_device(), nullptr);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(vktest::gauge(names[i]), before[i]) << names[i];
}

namespace {
PFN_vkQueueSubmit2 g_real_submit = nullptr;
int g_fail_submits = 0;
// Fails the next g_fail_submits submits that carry command buffers and passes everything else to
// the driver. A submit without command buffers, such as one that only signals a semaphore or
// fence, still works while a failure is pending. Only the first VkSubmitInfo2 is looked at.
VKAPI_ATTR VkResult VKAPI_CALL failing_submit(VkQueue q, uint32_t n, const VkSubmitInfo2* s, VkFence f) {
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
    frame(src, how, false);
    g_real_submit = vk_entry_points.vkQueueSubmit2;
    g_fail_submits = 1;
    override_vk_entry("vkQueueSubmit2", reinterpret_cast<PFN_vkVoidFunction>(&failing_submit));
    frame(src, how, false);
    // The GPU is done with every frame before the next: a slot's 1 s wait for its fence (and the
    // frame it skips) can only come from a fence the failed submit left unsignalled, not from a
    // GPU slowed by a loaded machine.
    for (int i = 0; i < 4; ++i) {
        wait_idle(*device);
        frame(src, how, false);
    }
    clear_vk_entry_overrides();
    EXPECT_EQ(g_fail_submits, 0);
    EXPECT_EQ(renderer->stats.skipped, 0u);
    EXPECT_NE(vktest::log_text(log_path).find("vkQueueSubmit2 failed"), std::string::npos);
    // src is a local and is destroyed before TearDown runs, so the GPU must have finished reading
    // it by the end of the test body.
    wait_idle(*device);
}

namespace {
// Refuses every submit, with or without command buffers, as a lost device would.
VKAPI_ATTR VkResult VKAPI_CALL lost_submit(VkQueue, uint32_t, const VkSubmitInfo2*, VkFence) {
    return VK_ERROR_DEVICE_LOST;
}
} // namespace

TEST(RendererDeviceLost, ALostSubmitEndsTheProcessWithFiveAndTheReport) {
    // The threadsafe style runs the test binary again for the child instead of only forking, which
    // matters because a driver may have started threads in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto report = vktest::test_dir() / "_crash.txt";
    std::filesystem::remove(report);
    // The device and renderer are made inside the statement, so they live in the child that is
    // expected to die. The first present goes through the real entry and the second is lost, which
    // is why the report counts 1 presented frame; -4 is VK_ERROR_DEVICE_LOST.
    EXPECT_EXIT(
        {
            vktest::open_test_log();
            set_crash_report_file(report.string());
            auto device = vktest::make_device();
            RendererConfig c;
            c.offscreen_width = 64;
            c.offscreen_height = 36;
            RendererOwner renderer;
            create_renderer(renderer, device.get(), c, nullptr);
            Source src(*device, 64, 36, gradient);
            present_source(*renderer, src, PresentSource{}, false);
            override_vk_entry("vkQueueSubmit2", reinterpret_cast<PFN_vkVoidFunction>(&lost_submit));
            present_source(*renderer, src, PresentSource{}, false);
        },
        ::testing::ExitedWithCode(5), "GPU DEVICE LOST");
    // The child shares no memory with this process, so its report is read back from the file.
    const std::string text = vktest::read_file(report);
    EXPECT_NE(text.find("vkQueueSubmit2 (present) returned -4 after 1 presented frames"), std::string::npos)
        << text;
}
