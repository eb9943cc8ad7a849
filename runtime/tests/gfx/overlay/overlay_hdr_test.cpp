// The overlay's picture over HDR and SDR frames: the compositor's encodings of opaque white
// (PQ of paper white in HDR10, paper white / 80 in scRGB, never above the peak) and of a
// transparent overlay, the counter box in each corner over a known background, and the frame
// statistics behind the counter's lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <imgui_internal.h>

#include "gfx/output/overlay_compositor.h"
#include "gfx/output/picture/hdr_tools.h"
#include "gfx/overlay/overlay.h"
#include "gfx/overlay/perf_counter.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_memory.h"
#include "support/rgba_readback.h"

using namespace zelk::gfx;

namespace {

#define VK (vk_entry_points)

constexpr uint32_t W = 160, H = 90;

void clear_view(VkCommandBuffer cmd, VkImageView view, uint32_t w, uint32_t h, const float (&colour)[4]) {
    auto attachment = vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    attachment.imageView = view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    std::memcpy(attachment.clearValue.color.float32, colour, sizeof colour);
    auto rendering = vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    rendering.renderArea = {{0, 0}, {w, h}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    VK.vkCmdBeginRendering(cmd, &rendering);
    VK.vkCmdEndRendering(cmd);
}

// The frame image's pixel (x, y) as floats, for the three formats the tests use.
struct Texel {
    float r, g, b;
};
Texel texel(const std::vector<uint8_t>& px, VkFormat format, uint32_t width, uint32_t x, uint32_t y) {
    const size_t i = size_t(y) * width + x;
    if (format == VK_FORMAT_A2B10G10R10_UNORM_PACK32) {
        uint32_t v;
        std::memcpy(&v, &px[i * 4], 4);
        return {float(v & 1023), float((v >> 10) & 1023), float((v >> 20) & 1023)};
    }
    if (format == VK_FORMAT_R16G16B16A16_SFLOAT) {
        uint16_t h[4];
        std::memcpy(h, &px[i * 8], 8);
        return {half_to_float(h[0]), half_to_float(h[1]), half_to_float(h[2])};
    }
    return {float(px[i * 4]), float(px[i * 4 + 1]), float(px[i * 4 + 2])};
}
uint32_t texel_bytes(VkFormat format) {
    return format == VK_FORMAT_R16G16B16A16_SFLOAT ? 8 : 4;
}

class OverlayHdrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log = vktest::open_test_log();
        device = vktest::make_device();
        ASSERT_TRUE(device);
        gauges.take();
    }
    void TearDown() override {
        if (overlay) destroy_overlay(overlay);
        release_compositor(compositor);
        gauges.expect_back();
        const ValidationStats v = validation_stats(*device);
        EXPECT_EQ(v.errors, 0u) << v.first_error;
        vktest::release(device);
    }

    std::vector<uint8_t> frame(VkFormat format, uint32_t w, uint32_t h, const float (&background)[4],
                               const std::function<void(VkCommandBuffer, const Image&)>& draw) {
        bool ok = false;
        auto px = qorn_test::draw_readback(
            *device, format, texel_bytes(format), w, h,
            [&](VkCommandBuffer cmd, const Image& t) {
                clear_view(cmd, t.view, w, h, background);
                draw(cmd, t);
            },
            &ok);
        EXPECT_TRUE(ok);
        return px;
    }

    void make_overlay(bool hdr, VkFormat format) {
        OverlayStart start;
        start.device = device.get();
        start.renderer = &renderer_handle;
        start.swapchain_format = format;
        start.width = 1280;
        start.height = 720;
        start.hdr_output = hdr;
        std::string error;
        overlay = create_overlay(start, &error);
        ASSERT_TRUE(overlay) << error;
    }
    FrameInfo frame_info(VkCommandBuffer cmd, const Image& t, VkFormat format, uint32_t w, uint32_t h) {
        FrameInfo f;
        f.cmd = cmd;
        f.image = t.image;
        f.view = t.view;
        f.format = format;
        f.width = w;
        f.height = h;
        f.compositable = true;
        return f;
    }

    vktest::ObjectGauges gauges;
    std::filesystem::path log;
    std::unique_ptr<Device> device;
    Renderer renderer_handle;
    OverlayCompositor compositor;
    std::unique_ptr<Overlay> overlay;
};

TEST_F(OverlayHdrTest, OpaqueWhiteBecomesPaperWhiteAndTransparentLeavesTheFrame) {
    ASSERT_TRUE(init_compositor(compositor, *device));
    EXPECT_TRUE(init_compositor(compositor, *device)); // made already
    constexpr float kBackground[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    struct Case {
        VkFormat format;
        uint8_t kind;
        float paper, peak;
        Texel white, background;
        float tolerance;
    } cases[] = {
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 1, 203, 1000, {594, 594, 594}, {256, 512, 767}, 1.01f},
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32,
         1,
         2000,
         1000,
         {769, 769, 769},
         {256, 512, 767},
         1.01f}, // held at the peak
        {VK_FORMAT_R16G16B16A16_SFLOAT,
         2,
         203,
         1000,
         {2.5375f, 2.5375f, 2.5375f},
         {0.25f, 0.5f, 0.75f},
         0.003f},
        {VK_FORMAT_R8G8B8A8_UNORM, 0, 203, 1000, {64, 128, 191}, {64, 128, 191}, 1.01f}, // SDR: nothing
                                                                                         // recorded
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.format));
        ASSERT_TRUE(ensure_composite_target(compositor, W, H));
        const auto px = frame(c.format, W, H, kBackground, [&](VkCommandBuffer cmd, const Image& t) {
            prepare_composite_target(compositor, cmd);
            // The overlay: its left half opaque white, its right half transparent.
            constexpr float kTransparent[4] = {0, 0, 0, 0};
            clear_view(cmd, compositor.target.view, W, H, kTransparent);
            constexpr float kWhite[4] = {1, 1, 1, 1};
            clear_view(cmd, compositor.target.view, W / 2, H, kWhite);
            composite_overlay(compositor, cmd, t.view, c.format, W, H, c.kind, c.paper, c.peak);
        });
        for (uint32_t y : {0u, H / 2, H - 1}) {
            const Texel left = texel(px, c.format, W, 3, y), right = texel(px, c.format, W, W - 3, y);
            EXPECT_NEAR(left.r, c.white.r, c.tolerance);
            EXPECT_NEAR(left.g, c.white.g, c.tolerance);
            EXPECT_NEAR(left.b, c.white.b, c.tolerance);
            EXPECT_NEAR(right.r, c.background.r, c.tolerance);
            EXPECT_NEAR(right.g, c.background.g, c.tolerance);
            EXPECT_NEAR(right.b, c.background.b, c.tolerance);
        }
    }
    // One pipeline per HDR format drawn into; SDR made none.
    EXPECT_EQ(compositor.pipelines.size(), 2u);
    EXPECT_EQ(composite_encoding(0), 0.0f);
    EXPECT_EQ(composite_encoding(1), 2.0f);
    EXPECT_EQ(composite_encoding(2), 3.0f);
}

TEST_F(OverlayHdrTest, TheTargetIsRemadeOnlyWhenTheSizeChanges) {
    EXPECT_FALSE(ensure_composite_target(compositor, W, H)); // not made yet
    ASSERT_TRUE(init_compositor(compositor, *device));
    ASSERT_TRUE(ensure_composite_target(compositor, W, H));
    const VkImage first = compositor.target.image;
    const int64_t images = vktest::gauge("vk.images");
    ASSERT_TRUE(ensure_composite_target(compositor, W, H));
    EXPECT_EQ(compositor.target.image, first);
    ASSERT_TRUE(ensure_composite_target(compositor, W * 2, H * 2));
    EXPECT_EQ(compositor.target_width, W * 2);
    EXPECT_EQ(vktest::gauge("vk.images"), images); // the old one went
    release_compositor(compositor);
    EXPECT_EQ(compositor.target.image, VkImage(VK_NULL_HANDLE));
    EXPECT_EQ(compositor.device, nullptr);
}

// The counter box over a known background: the fill is the background blended with 0x8C000000
// and sits 0.8 font sizes from the corner's edges; the rest of the frame is untouched.
TEST_F(OverlayHdrTest, CounterBoxInEachCornerOverTheBackground) {
    constexpr uint32_t FW = 1280, FH = 720;
    constexpr float kBackground[4] = {200 / 255.0f, 100 / 255.0f, 50 / 255.0f, 1};
    make_overlay(false, VK_FORMAT_R8G8B8A8_UNORM);
    ASSERT_FALSE(overlay->hdr_composite);
    const float keep = 1.0f - 140.0f / 255.0f;
    for (int corner = 0; corner < 4; ++corner) {
        SCOPED_TRACE(corner);
        apply_fps_overlay_settings(*overlay, true, corner, 2, false);
        const auto px =
            frame(VK_FORMAT_R8G8B8A8_UNORM, FW, FH, kBackground, [&](VkCommandBuffer cmd, const Image& t) {
                overlay_frame(*overlay, frame_info(cmd, t, VK_FORMAT_R8G8B8A8_UNORM, FW, FH));
            });
        // Font 16 at 720 rows: margin 12.8, inner margin 6.4; a point of the fill above the text.
        const bool right = corner & 1, bottom = corner & 2;
        const uint32_t x = right ? FW - 26 : 26, y = bottom ? FH - 16 : 16;
        const Texel box = texel(px, VK_FORMAT_R8G8B8A8_UNORM, FW, x, y);
        EXPECT_NEAR(box.r, 200 * keep, 1.01f);
        EXPECT_NEAR(box.g, 100 * keep, 1.01f);
        EXPECT_NEAR(box.b, 50 * keep, 1.01f);
        // Outside every box: the corners' own margins and the other corners.
        for (auto [ox, oy] :
             {std::pair{6u, 6u}, std::pair{FW - 7, 6u}, std::pair{6u, FH - 7}, std::pair{FW - 7, FH - 7},
              std::pair{right ? 26u : FW - 26, bottom ? 16u : FH - 16}}) {
            const Texel out = texel(px, VK_FORMAT_R8G8B8A8_UNORM, FW, ox, oy);
            EXPECT_EQ(out.r, 200.0f) << ox << "," << oy;
        }
    }
    EXPECT_EQ(overlay->frames_drawn, 4u);
    EXPECT_EQ(overlay->counter_text.size(), 4u); // detail 2: fps, ms, 1 % low and max
}

// Over an HDR10 frame the overlay goes through the compositor: the same box, in PQ code values.
TEST_F(OverlayHdrTest, TheOverlayOverAnHdrFrameGoesThroughTheCompositor) {
    constexpr uint32_t FW = 1280, FH = 720;
    constexpr VkFormat kHdr = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    constexpr float kBackground[4] = {0.5f, 0.5f, 0.5f, 1};
    renderer_handle.output_in_use = kOutputHdr10;
    make_overlay(true, kHdr);
    ASSERT_TRUE(overlay->hdr_composite);
    EXPECT_EQ(overlay->ui_format, VK_FORMAT_R8G8B8A8_UNORM);
    apply_fps_overlay_settings(*overlay, true, 0, 0, false);
    const auto px = frame(kHdr, FW, FH, kBackground, [&](VkCommandBuffer cmd, const Image& t) {
        overlay_frame(*overlay, frame_info(cmd, t, kHdr, FW, FH));
    });
    const float keep = 1.0f - 140.0f / 255.0f;
    EXPECT_NEAR(texel(px, kHdr, FW, 26, 16).g, 512 * keep, 1.5f);
    EXPECT_NEAR(texel(px, kHdr, FW, 6, 6).g, 512, 1.01f);
    EXPECT_NEAR(texel(px, kHdr, FW, FW / 2, FH / 2).g, 512, 1.01f);
    // The counter's text is white: somewhere in the box a pixel reaches PQ(203 nits) = 594.
    float brightest = 0;
    for (uint32_t y = 12; y < 40; ++y)
        for (uint32_t x = 12; x < 80; ++x)
            brightest = std::max(brightest, texel(px, kHdr, FW, x, y).g);
    EXPECT_NEAR(brightest, 594, 2.0f);
    EXPECT_EQ(vktest::count_of(vktest::log_text(log), "HDR overlay composite failed"), 0u);
}

// Nothing to show costs no drawing; a screenshot frame leaves out the counter unless asked.
TEST_F(OverlayHdrTest, PlanLeavesOutWhatScreenshotsMustNotShow) {
    make_overlay(false, VK_FORMAT_R8G8B8A8_UNORM);
    int64_t t = 1000000000;
    EXPECT_FALSE(plan_overlay_frame(*overlay, t, false).any());
    apply_fps_overlay_settings(*overlay, true, 0, 1, false);
    EXPECT_TRUE(plan_overlay_frame(*overlay, t += 16666667, false).counter);
    EXPECT_FALSE(plan_overlay_frame(*overlay, t += 16666667, true).counter);
    apply_fps_overlay_settings(*overlay, true, 0, 1, true);
    EXPECT_TRUE(plan_overlay_frame(*overlay, t += 16666667, true).counter);
    overlay->pointer.shown = true;
    EXPECT_FALSE(plan_overlay_frame(*overlay, t += 16666667, true).pointer);
    overlay->pointer.shown_in_screenshots = true;
    EXPECT_TRUE(plan_overlay_frame(*overlay, t += 16666667, true).pointer);
    // Hidden counter: the ring stops and starts afresh when shown again.
    apply_fps_overlay_settings(*overlay, false, 0, 1, false);
    overlay->pointer.shown = false;
    EXPECT_FALSE(plan_overlay_frame(*overlay, t += 16666667, false).any());
    EXPECT_FALSE(overlay->frame_times.previous_valid);
    const auto px = frame(VK_FORMAT_R8G8B8A8_UNORM, W, H, {0.5f, 0.5f, 0.5f, 1},
                          [&](VkCommandBuffer cmd, const Image& img) {
                              overlay_frame(*overlay, frame_info(cmd, img, VK_FORMAT_R8G8B8A8_UNORM, W, H));
                          });
    EXPECT_EQ(overlay->frames_drawn, 0u);
}

// The built-in window without a menu: the device, the target and each section, as ImGui logs them;
// a present mode chosen there waits as a request for play mode.
TEST_F(OverlayHdrTest, DiagnosticsWindowShowsTheDeviceTargetAndSections) {
    make_overlay(false, VK_FORMAT_R8G8B8A8_UNORM);
    renderer_handle.offscreen_w = 1280;
    renderer_handle.offscreen_h = 720;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(overlay->input.ui);
    ImGui::GetIO().DisplaySize = ImVec2(1280, 720);
    ImGui::NewFrame();
    ImGui::Begin("log");
    ImGui::LogToBuffer();
    draw_diagnostics_contents(*overlay);
    const std::string text = ImGui::GetCurrentContext()->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
    ImGui::EndFrame();
    ImGui::SetCurrentContext(previous);
    for (const char* part :
         {"GPU: ", "validation on, headless", "Target: 1280x720, 0 images, 0 frames in flight",
          "Presentation", "Frame cap", "Timing", "validation: 0 errors", "NVN front end", "544 entry points"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    EXPECT_EQ(text.find("Window\n"), std::string::npos); // headless: no window section
    EXPECT_NEAR(vrr_friendly_cap(60), 57, 1e-9);
    EXPECT_NEAR(vrr_friendly_cap(144), 144 - 5.76, 1e-9);
}

} // namespace

// The counter's numbers from a simulated frame clock.
TEST(FrameCounter, StatisticsLinesAndFrameGeneration) {
    FrameTimeRing ring;
    int64_t t = 10'000'000'000;
    add_frame_time(ring, t);
    for (int i = 0; i < 300; ++i)
        add_frame_time(ring, t += 16'666'667); // 5 s at 60 fps
    add_frame_time(ring, t += 40'000'000);     // one slow frame
    for (int i = 0; i < 29; ++i)
        add_frame_time(ring, t += 16'666'667);
    const CounterStats s = frame_time_stats(ring, double(t) * 1e-9);
    ASSERT_TRUE(s.valid);
    // The last 0.5 s: 29 frames of 16.67 ms and the slow one (mean 17.44 ms, 57.3 fps).
    EXPECT_NEAR(s.max_ms, 40.0, 1e-6);
    EXPECT_NEAR(s.mean_ms, (29 * 16.666667 + 40) / 30, 1e-4);
    // The last 5 s hold 298 intervals: the slowest 2 (1 %) are 40 and 16.67 ms.
    EXPECT_NEAR(s.low1_fps, 1000.0 / ((40.0 + 16.666667) / 2), 0.01);
    EXPECT_EQ(counter_lines(s, 1.0, 0), (std::vector<std::string>{"57 FPS"}));
    EXPECT_EQ(counter_lines(s, 1.0, 2),
              (std::vector<std::string>{"57 FPS", "17.4 ms", "1% low 35", "max 40.0 ms"}));
    // Frame generation doubling: twice the fps, half the time, and the real line.
    EXPECT_EQ(counter_lines(s, 2.0, 2), (std::vector<std::string>{"115 FPS", "8.7 ms", "57 real",
                                                                  "real 1% low 35", "real max 40.0 ms"}));
    EXPECT_EQ(counter_lines(s, 1.04, 0)[0], "57 FPS"); // below 1.05 counts as none

    // A pause above a second is not recorded: nothing falls in the last 0.5 s, the counter shows "--".
    add_frame_time(ring, t += 1'500'000'000);
    const CounterStats paused = frame_time_stats(ring, double(t) * 1e-9);
    EXPECT_FALSE(paused.valid);
    EXPECT_EQ(counter_lines(paused, 1.0, 2),
              (std::vector<std::string>{"-- FPS", "-- ms", "1% low --", "max -- ms"}));

    // The ring keeps its newest 2048.
    FrameTimeRing full;
    int64_t u = 0;
    for (int i = 0; i < 3000; ++i)
        add_frame_time(full, u += 1'000'000);
    EXPECT_EQ(full.count, FrameTimeRing::kCapacity);
    EXPECT_NEAR(full.at(full.count - 1).time, double(u) * 1e-9, 1e-12);
}

TEST(FrameCounter, FontAndBoxLayout) {
    const std::pair<uint32_t, int32_t> fonts[] = {{720, 16}, {1080, 24}, {2160, 40}, {4320, 40}, {300, 14}};
    for (auto [height, font] : fonts)
        EXPECT_EQ(counter_font_size(height), font) << height;
    EXPECT_FLOAT_EQ(overlay_ui_scale(720), 1.0f);
    EXPECT_FLOAT_EQ(overlay_ui_scale(2160), 2.0f);
    // 2160 rows: font 40, margin 32, inner 16, gap 6; a 100-wide two-line box.
    const CounterBox tl = counter_box(3840, 2160, 0, 100, 40, 2), br = counter_box(3840, 2160, 3, 100, 40, 2);
    EXPECT_FLOAT_EQ(tl.x, 32);
    EXPECT_FLOAT_EQ(tl.y, 32);
    EXPECT_FLOAT_EQ(tl.width, 132);
    EXPECT_FLOAT_EQ(tl.height, 2 * 40 + 6 + 32);
    EXPECT_FLOAT_EQ(br.x, 3840 - 32 - 132);
    EXPECT_FLOAT_EQ(br.y, 2160 - 32 - tl.height);
}
